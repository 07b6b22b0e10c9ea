#include "passwordinput.h"

#include "credentials.h"
#include "exceptions.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxLength = 1024;

// What a signal handler needs to give the terminal its echo back: a signal
// during the prompt must not leave the administrator typing blind.
int g_echoFd = -1;
termios g_savedModes{};
volatile sig_atomic_t g_echoIsOff = 0;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void restoreEchoAndResend(int signal)
{
    if (g_echoIsOff)
        ::tcsetattr(g_echoFd, TCSANOW, &g_savedModes);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

class EchoOff {
public:
    explicit EchoOff(int fd)
    {
        if (::tcgetattr(fd, &g_savedModes) != 0)
            throw Exception(QStringLiteral("cannot read the terminal's modes"));
        g_echoFd = fd;
        struct sigaction action {};
        action.sa_handler = restoreEchoAndResend;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
            ::sigaction(kRestoringSignals[i], &action, &m_previous[i]);
        termios silent = g_savedModes;
        silent.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK);
        if (::tcsetattr(fd, TCSAFLUSH, &silent) != 0) {
            restoreSignals();
            throw Exception(QStringLiteral("cannot turn the terminal's echo off"));
        }
        g_echoIsOff = 1;
    }
    ~EchoOff()
    {
        ::tcsetattr(g_echoFd, TCSAFLUSH, &g_savedModes);
        g_echoIsOff = 0;
        restoreSignals();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void restoreSignals()
    {
        for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
            ::sigaction(kRestoringSignals[i], &m_previous[i], nullptr);
    }
    struct sigaction m_previous[std::size(kRestoringSignals)] {};
};

void writeAll(int fd, const QByteArray& text)
{
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// One line, byte by byte straight from the descriptor: no stdio buffer keeps
// a copy. The buffer is allocated once at full size, so no reallocation
// leaves a copy behind either.
Secret readLine(int fd)
{
    Secret line;
    QByteArray& bytes = line.Bytes();
    bytes.reserve(kMaxLength + 1);
    for (char c = 0;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        if (bytes.size() == kMaxLength) {
            c = 0;
            throw Exception(QStringLiteral("the password is longer than %1 bytes").arg(kMaxLength));
        }
        bytes.append(c);
        c = 0;
    }
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    return line;
}

Secret readFromTerminal(const QString& user)
{
    // The controlling terminal, as passwd does; standard input itself when
    // there is none.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    const bool ownFd = fd >= 0;
    if (!ownFd)
        fd = STDIN_FILENO;
    const int promptFd = ownFd ? fd : STDERR_FILENO;
    struct Closer {
        int fd;
        ~Closer() { if (fd >= 0) ::close(fd); }
    } closer{ownFd ? fd : -1};

    EchoOff echoOff(fd);
    writeAll(promptFd, QStringLiteral("New password for %1: ").arg(user).toUtf8());
    Secret first = readLine(fd);
    writeAll(promptFd, "\n");
    if (first.Bytes().isEmpty())
        return first;
    writeAll(promptFd, QByteArrayLiteral("Retype the new password: "));
    Secret second = readLine(fd);
    writeAll(promptFd, "\n");
    const QByteArray& a = first.Bytes();
    const QByteArray& b = second.Bytes();
    if (a.size() != b.size() || sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) != 0)
        throw Exception(QStringLiteral("the two passwords differ; nothing was changed"));
    return first;
}

} // namespace

Secret::~Secret()
{
    Credentials::Wipe(m_bytes);
}

Secret ReadNewPassword(const QString& user)
{
    Secret password = ::isatty(STDIN_FILENO) ? readFromTerminal(user) : readLine(STDIN_FILENO);
    if (password.Bytes().isEmpty())
        throw Exception(QStringLiteral("an empty password is not accepted; nothing was changed"));
    return password;
}
