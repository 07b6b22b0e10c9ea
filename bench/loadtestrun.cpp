#include "loadtestrun.h"

#include "credentials.h"
#include "exceptions.h"
#include "functiontables.h"
#include "launchcheck.h"
#include "loadtestdata.h"
#include "loadtestfailover.h"
#include "menuitem.h"
#include "menusession.h"
#include "passwordhash.h"
#include "serverstore.h"
#include "trailrecorder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every load-test user has the same password (`dynform-loadtest
// credentials`): a desk signs in by connecting as its person, and what that
// costs the server (and the pooler) is the SCRAM exchange timed here.
const LoadPassword* loadPassword = nullptr; // null: sign-ins check no password

// The trail: every sign-in and click of a desk goes through the real
// recording (the person's own login, a start per click),
// unless a run is made without it to compare. Counted over every desk: the
// actions that should leave an event, and the events the server said it
// recorded.
bool recordTrail = true;
std::atomic<long> trailActions{0};
std::atomic<long> trailRecorded{0};
// Actions that went through (a sign-in granted, a screen that would open)
// with no event in the trail: the figure that must stay 0. A click that
// failed has nothing to record.
std::atomic<long> trailUnrecorded{0};

// Failures by kind, with the first message of each.
class Errors {
public:
    void Add(const QString& kind, const QString& message)
    {
        std::lock_guard lock(m_mutex);
        auto& [count, first] = m_kinds[kind];
        if (count++ == 0)
            first = message.simplified().left(300);
    }
    long Total() const
    {
        std::lock_guard lock(m_mutex);
        long total = 0;
        for (const auto& [kind, entry] : m_kinds)
            total += entry.first;
        return total;
    }
    // Every kind with its first message, one a line.
    QString Summary() const
    {
        std::lock_guard lock(m_mutex);
        QStringList lines;
        for (const auto& [kind, entry] : m_kinds)
            lines << kind + QStringLiteral(": ") + entry.second;
        return lines.join(u'\n');
    }
    void Print(const char* indent) const
    {
        std::lock_guard lock(m_mutex);
        if (m_kinds.empty())
            std::printf("%serrors: none\n", indent);
        for (const auto& [kind, entry] : m_kinds)
            std::printf("%serrors: %ld %s; first: %s\n", indent, entry.first, qPrintable(kind), qPrintable(entry.second));
    }

private:
    mutable std::mutex m_mutex;
    std::map<QString, std::pair<long, QString>> m_kinds;
};

struct Click {
    double at; // seconds since the run began
    double ms;
};

// What the desks of one thread measured; merged at the end.
struct Results {
    std::vector<double> signIns; // data time of each successful sign-in, ms
    std::vector<Click> clicks;
    std::vector<double> lag;     // how late each action started, ms
    long failedSignIns = 0;
    long failedClicks = 0;
    std::vector<double> failedClicksAt; // when each failed click was due, s from the start
    long wrongMenus = 0;

    void Merge(const Results& other)
    {
        signIns.insert(signIns.end(), other.signIns.begin(), other.signIns.end());
        clicks.insert(clicks.end(), other.clicks.begin(), other.clicks.end());
        failedClicksAt.insert(failedClicksAt.end(), other.failedClicksAt.begin(), other.failedClicksAt.end());
        lag.insert(lag.end(), other.lag.begin(), other.lag.end());
        failedSignIns += other.failedSignIns;
        failedClicks += other.failedClicks;
        wrongMenus += other.wrongMenus;
    }
};

struct Percentiles {
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
    size_t n = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    Percentiles p;
    p.n = values.size();
    if (values.empty())
        return p;
    std::sort(values.begin(), values.end());
    auto rank = [&](double q) { return values[static_cast<size_t>(std::ceil(q * values.size())) - 1]; };
    p.p50 = rank(0.50);
    p.p95 = rank(0.95);
    p.p99 = rank(0.99);
    p.max = values.back();
    return p;
}

void printTimes(const char* what, const Percentiles& p, const Percentiles* lone)
{
    std::printf("  %-22s p50 %7.2f  p95 %7.2f  p99 %7.2f  max %8.2f ms  (n=%zu)", what, p.p50, p.p95, p.p99, p.max, p.n);
    if (lone && lone->p95 > 0 && p.n > 0)
        std::printf("  p95 = %.2f x lone", p.p95 / lone->p95);
    std::printf("\n");
}

// One simulated desk: what a signed-in main form holds of the data path.
class Desk {
public:
    Desk(int userIndex, QString dsn) : m_index(userIndex), m_user(LoadUserName(userIndex)), m_dsn(std::move(dsn)) {}
    // A desk for a user of other tables, whose menu is not checked.
    Desk(QString user, QString dsn) : m_index(-1), m_user(std::move(user)), m_dsn(std::move(dsn)) {}

    // The data side of a sign-in, as the program makes it: the store of
    // the source, the password check there, a new main form's menu session
    // (which connects on first use) with its stored menu lookup, then the
    // menu build.
    bool SignIn(Results& results, Errors& errors)
    {
        m_entries.clear();
        m_root.Clear();
        // Each desk is a program of its own: its own data session, made in
        // the thread that serves the desk.
        if (!m_session)
            m_session = std::make_unique<TDataSession>();
        const Clock::time_point start = Clock::now();
        const Credentials::Store store = Credentials::StoreOf(ConnectionStringFor(m_dsn));
        if (loadPassword && store == Credentials::Store::Server) {
            // The password check, as the sign-in form makes it on a server:
            // the connection made as the person.
            try {
                if (!ServerStore::SignIn(*m_session, ConnectionStringFor(m_dsn), m_user, loadPassword->password).signedIn)
                    return failSignIn(results, errors, QStringLiteral("sign-in refused (password)"), m_user);
                // The server records a granted sign-in itself.
                ++trailActions;
                ++trailRecorded;
                if (recordTrail)
                    m_trail = ServerTrailRecorder(m_user, *m_session, ConnectionStringFor(m_dsn));
            } catch (const Exception& e) {
                return failSignIn(results, errors, QStringLiteral("sign-in failed (password check)"), e.Message());
            }
        }
        m_menus = std::make_unique<MenuSession>(*m_session, ConnectionStringFor(m_dsn));
        try {
            m_menus->OpenStoredLookup();
        } catch (const Exception& e) {
            return failSignIn(results, errors, QStringLiteral("sign-in failed (the form's menu lookup)"), e.Message());
        }
        // The outcome tells every message.
        const BuildOutcome outcome = m_menus->BuildMenu(&m_root, m_user, {{}, {}, [](TObject*) {}, false});
        const double ms = msSince(start);
        if (outcome.failure)
            return failSignIn(results, errors, QStringLiteral("sign-in failed (menu build)"), outcome.FailureMessage());
        if (!outcome.Complete() || !outcome.Messages().isEmpty())
            return failSignIn(results, errors, QStringLiteral("menu build showed a message"), outcome.Messages().join(u' '));
        QString wrong;
        if (m_index >= 0 && !checkMenu(wrong)) {
            ++results.wrongMenus;
            errors.Add(QStringLiteral("wrong menu (not the user's menu of one version of the tables)"),
                       m_user + QStringLiteral(": ") + wrong);
        }
        results.signIns.push_back(ms);
        return true;
    }

    bool SignedIn() const { return !m_entries.empty(); }

    // A click on a random entry: the right check of a launch.
    void ClickRandom(std::mt19937_64& random, double at, Results& results, Errors& errors)
    {
        const TMenuItem* entry = m_entries[random() % m_entries.size()];
        QString permission;
        const Clock::time_point start = Clock::now();
        // The launch's right check, and its start as the program records it,
        // timed together. The desks have every screen.
        const LaunchCheck check = CheckLaunch(*m_menus, m_trail.get(), m_user, entry->Hint(), true, permission);
        const bool found = check.found;
        if (m_trail) {
            ++trailActions;
            if (check.startSent ? check.startRecorded
                                : m_trail->RecordStart(entry->Hint(), found ? StartOutcome::Started : StartOutcome::Refused))
                ++trailRecorded;
            else if (found)
                ++trailUnrecorded;
        }
        const double ms = msSince(start);
        if (!found) {
            ++results.failedClicks;
            results.failedClicksAt.push_back(at);
            errors.Add(QStringLiteral("click failed (right check)"), reasonPermissionFailed(entry->Hint()));
            return;
        }
        if (permission != LoadPermission(0) && permission != LoadPermission(1)) {
            ++results.failedClicks;
            results.failedClicksAt.push_back(at);
            errors.Add(QStringLiteral("click read a right of neither version"), permission);
            return;
        }
        results.clicks.push_back({at, ms});
    }

    void SignOut()
    {
        m_trail.reset(); // the main form closes: its session ends
        m_entries.clear();
        m_root.Clear();
        m_menus.reset();
        m_session.reset();
    }

private:
    bool failSignIn(Results& results, Errors& errors, const QString& kind, const QString& message)
    {
        ++results.failedSignIns;
        errors.Add(kind, message);
        SignOut(); // the form is gone; the next try starts afresh
        return false;
    }

    QString reasonPermissionFailed(const QString& funcId)
    {
        try {
            TQuery& lookup = m_menus->ADOQuery1();
            lookup.SetSQL(TablesSql(kPermissionSql, lookup));
            lookup.SetParameters({m_user, funcId});
            lookup.Open();
            const bool found = lookup.RecordCount() > 0;
            lookup.Close();
            return found ? QStringLiteral("the right could not be read, then could")
                         : QStringLiteral("no right for a function of the menu: ") + funcId;
        } catch (const Exception& e) {
            return e.Message();
        }
    }

    // The menu is one version whole: every caption carries the same version's
    // mark, and the entries are exactly the user's functions.
    bool checkMenu(QString& why)
    {
        QStringList functions;
        int marks[2] = {0, 0};
        int captions = 0;
        std::vector<const TMenuItem*> stack{&m_root};
        while (!stack.empty()) {
            const TMenuItem* item = stack.back();
            stack.pop_back();
            for (int i = 0; i < item->Count(); ++i) {
                const TMenuItem* child = item->Items(i);
                ++captions;
                for (int v = 0; v < 2; ++v)
                    marks[v] += child->Caption().endsWith(LoadVersionMark(v));
                if (child->OnClick() && !child->Hint().isEmpty()) {
                    functions << child->Hint();
                    m_entries.push_back(child);
                }
                stack.push_back(child);
            }
        }
        functions.sort();
        QStringList expected;
        for (const QString& f : LoadUserFunctions(m_index))
            expected << f;
        if (functions != expected) {
            why = QStringLiteral("entries %1 instead of %2").arg(functions.join(u' '), expected.join(u' '));
            return false;
        }
        if (marks[0] != captions && marks[1] != captions) {
            why = QStringLiteral("%1 captions of the first version, %2 of the second, %3 in all").arg(marks[0]).arg(marks[1]).arg(captions);
            return false;
        }
        return true;
    }

    int m_index;
    QString m_user;
    QString m_dsn;
    std::unique_ptr<TDataSession> m_session;
    std::unique_ptr<MenuSession> m_menus;
    std::unique_ptr<TrailRecorder> m_trail; // goes before the session it uses
    TMenuItem m_root;
    std::vector<const TMenuItem*> m_entries;
};

// When each phase's think time applies: the base think time until every desk
// has signed in and for a while after (the desks catch up with the sign-ins'
// backlog, so that it is not counted against the first phase), then
// (stepping up) halved at every phase.
struct Timeline {
    double signInEnd = 0; // seconds
    double settle = 0;    // seconds after signInEnd before the first phase
    double end = 0;
    double think = 10;
    int phases = 0;
    double phase = 0;

    double FirstPhase() const { return signInEnd + settle; }
    int PhaseAt(double t) const
    {
        if (phases == 0 || t < FirstPhase())
            return -1;
        return std::min(phases - 1, static_cast<int>((t - FirstPhase()) / phase));
    }
    double ThinkAt(double t) const
    {
        const int p = PhaseAt(t);
        return p < 0 ? think : think / std::pow(2.0, p);
    }
};

// A thread serving a share of the desks: each action at its time, in order.
class Worker {
public:
    Worker(int seed, const QString& dsn, const Timeline& timeline, Errors& errors, FailoverWatch& failover)
        : m_random(0x5eed0000u + seed), m_dsn(dsn), m_timeline(timeline), m_errors(errors), m_failover(failover) {}

    void AddDesk(int userIndex, double arrival) { m_arrivals.push_back({userIndex, arrival}); }

    void Run(Clock::time_point start)
    {
        struct Event {
            double at;
            size_t desk;
            bool operator>(const Event& o) const { return at > o.at; }
        };
        std::priority_queue<Event, std::vector<Event>, std::greater<>> queue;
        std::vector<std::unique_ptr<Desk>> desks;
        for (const auto& [user, arrival] : m_arrivals) {
            desks.push_back(std::make_unique<Desk>(user, m_dsn));
            queue.push({arrival, desks.size() - 1});
        }
        while (!queue.empty()) {
            const Event event = queue.top();
            queue.pop();
            if (event.at >= m_timeline.end)
                break;
            std::this_thread::sleep_until(start + std::chrono::duration<double>(event.at));
            const double now = std::chrono::duration<double>(Clock::now() - start).count();
            m_results.lag.push_back((now - event.at) * 1000);
            Desk& desk = *desks[event.desk];
            if (desk.SignedIn()) {
                const long failed = m_results.failedClicks;
                desk.ClickRandom(m_random, now, m_results, m_errors);
                m_failover.Click(&desk, now, m_results.failedClicks == failed);
            } else {
                // A failed one is tried again after a pause.
                const bool signedIn = desk.SignIn(m_results, m_errors);
                m_failover.SignIn(&desk, now, std::chrono::duration<double>(Clock::now() - start).count(), signedIn);
            }
            std::exponential_distribution<double> think(1.0 / m_timeline.ThinkAt(now));
            queue.push({now + think(m_random), event.desk});
        }
        for (auto& desk : desks)
            desk->SignOut(); // connections close in the thread that opened them
    }

    const Results& Measured() const { return m_results; }

private:
    std::mt19937_64 m_random;
    QString m_dsn;
    const Timeline& m_timeline;
    Errors& m_errors;
    FailoverWatch& m_failover;
    std::vector<std::pair<int, double>> m_arrivals;
    Results m_results;
};

// The server's own count of backends for menu1, sampled while the run lasts.
class Monitor {
public:
    explicit Monitor(QString dsn) : m_dsn(std::move(dsn)) {}
    void Start()
    {
        if (m_dsn.isEmpty())
            return;
        m_thread = std::thread([this] {
            TDataSession session;
            TQuery query(ConnectionStringFor(m_dsn), &session);
            query.SetSQL(QStringLiteral("select count(*) as n from pg_stat_activity "
                                        "where datname = 'menu1' and backend_type = 'client backend'"));
            while (!m_stop) {
                try {
                    query.Open();
                    m_peak = std::max(m_peak.load(), query.FieldByName(QStringLiteral("n")).AsString().toInt());
                    query.Close();
                } catch (const Exception& e) {
                    std::lock_guard lock(m_mutex);
                    if (m_failure.isEmpty())
                        m_failure = e.Message();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void Print() const
    {
        if (m_dsn.isEmpty())
            return;
        std::printf("  server backends for menu1, peak: %d (sampled every 0.25 s; includes this monitor's own)\n", m_peak.load());
        if (!m_failure.isEmpty())
            std::printf("  monitor: %s\n", qPrintable(m_failure.simplified()));
    }

private:
    QString m_dsn;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::mutex m_mutex;
    QString m_failure;
};

// Reloads the tables every few seconds, switching versions.
class Reloader {
public:
    Reloader(QString command, double every) : m_command(std::move(command)), m_every(every) {}
    void Start(double until)
    {
        if (m_command.isEmpty())
            return;
        m_thread = std::thread([this, until] {
            const Clock::time_point start = Clock::now();
            int version = 0;
            for (double next = m_every; next < until && !m_stop; next += m_every) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>(next));
                if (m_stop)
                    break;
                version ^= 1;
                QProcess load;
                load.setProcessChannelMode(QProcess::MergedChannels);
                load.start(m_command, {version ? QStringLiteral("b") : QStringLiteral("a")});
                const Clock::time_point t = Clock::now();
                const bool ok = load.waitForFinished(120000) && load.exitStatus() == QProcess::NormalExit && load.exitCode() == 0;
                m_times.push_back(msSince(t));
                if (ok) {
                    ++m_done;
                } else {
                    ++m_failed;
                    if (m_failure.isEmpty())
                        m_failure = QString::fromUtf8(load.readAll()) + load.errorString();
                    load.kill();
                    load.waitForFinished(5000);
                }
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void Print() const
    {
        if (m_command.isEmpty())
            return;
        const Percentiles p = percentiles(m_times);
        std::printf("  reloads: %d done, %d failed, every %.1f s, each p50 %.0f ms max %.0f ms\n", m_done, m_failed, m_every, p.p50, p.max);
        if (!m_failure.isEmpty())
            std::printf("  reload failure: %s\n", qPrintable(m_failure.simplified().left(300)));
    }
    int Failed() const { return m_failed; }

private:
    QString m_command;
    double m_every;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_done = 0;
    int m_failed = 0;
    std::vector<double> m_times;
    QString m_failure;
};

// The DSN's server, from the file ODBCINI names: only loopback is allowed.
bool onLoopback(const QString& dsn, QString& why)
{
    const QString path = qEnvironmentVariable("ODBCINI");
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("ODBCINI must name the file that defines %1").arg(dsn);
        return false;
    }
    bool inSection = false;
    QString server;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            inSection = line.compare(u'[' + dsn + u']', Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (inSection && eq > 0) {
            const QString key = line.left(eq).trimmed();
            if (key.compare(u"Servername", Qt::CaseInsensitive) == 0 || key.compare(u"Server", Qt::CaseInsensitive) == 0)
                server = line.mid(eq + 1).trimmed();
        }
    }
    // 127.0.0.0/8, ::1, the name localhost, or a socket directory here;
    // every one of a list (the nodes of a replicated server).
    static const QRegularExpression ipv4Loopback(QStringLiteral("^127(\\.\\d{1,3}){3}$"));
    const auto local = [](const QString& s) {
        return s == u"localhost" || s == u"::1" || ipv4Loopback.match(s).hasMatch() || s.startsWith(u'/');
    };
    const QStringList servers = server.split(u',');
    if (!server.isEmpty() && std::all_of(servers.begin(), servers.end(), local))
        return true;
    why = QStringLiteral("%1 in %2 names server \"%3\", not a loopback address").arg(dsn, path, server);
    return false;
}

// The lone desk: sign-ins and clicks one after another, nothing else running.
Results measureLone(Errors& errors)
{
    Results results;
    std::mt19937_64 random(42);
    for (int i = 0; i < 20; ++i) {
        Desk desk(i, QStringLiteral("menu1"));
        if (desk.SignIn(results, errors) && i == 19)
            for (int c = 0; c < 200; ++c)
                desk.ClickRandom(random, 0, results, errors);
        desk.SignOut();
    }
    return results;
}
} // namespace

QString SignInAsDesk(const QString& user, const QString& dsn, const LoadPassword* password)
{
    const LoadPassword* runPassword = std::exchange(loadPassword, password);
    const auto restore = qScopeGuard([&] { loadPassword = runPassword; });
    Desk desk(user, dsn);
    Results results;
    Errors errors;
    const bool signedIn = desk.SignIn(results, errors);
    desk.SignOut();
    return signedIn ? QString() : errors.Summary();
}

QByteArray ReadLoadPassword(const QString& path, QString& why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return {};
    }
    QByteArray password = file.readLine(1024);
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty())
        why = QStringLiteral("the password file %1 holds no password on its first line").arg(path);
    return password;
}

int RunLoadTest(const RunOptions& options)
{
    for (const QString& dsn : {QStringLiteral("menu1"), options.monitorDsn}) {
        QString why;
        if (!dsn.isEmpty() && !onLoopback(dsn, why)) {
            std::fprintf(stderr, "dynform-loadtest: %s\n", qPrintable(why));
            return 2;
        }
    }
    LoadPassword password;
    if (!options.passwordFile.isEmpty()) {
        QString why;
        password.password = ReadLoadPassword(options.passwordFile, why);
        if (password.password.isEmpty()) {
            std::fprintf(stderr, "dynform-loadtest: %s\n", qPrintable(why));
            return 2;
        }
        loadPassword = &password;
    }
    const auto forgetPassword = qScopeGuard([&] {
        loadPassword = nullptr;
        PasswordHash::Wipe(password.password);
    });
    recordTrail = !options.noTrail;
    const int users = options.users > 0 ? options.users : options.desks;
    std::printf("== %s: %d desks, sign-ins at %.1f/s%s, think %.1f s mean, %.0f s after the last sign-in, %d threads%s\n",
                qPrintable(options.label), options.desks, options.rate,
                loadPassword ? " (password checked on the server)" : " (no password check)", options.think,
                options.duration, options.workers,
                options.reloadEvery > 0 ? qPrintable(QStringLiteral(", reloading every %1 s").arg(options.reloadEvery)) : "");

    Errors loneErrors;
    const Results lone = measureLone(loneErrors);
    const Percentiles loneSignIn = percentiles(lone.signIns);
    std::vector<double> loneClickTimes;
    for (const Click& c : lone.clicks)
        loneClickTimes.push_back(c.ms);
    const Percentiles loneClick = percentiles(loneClickTimes);
    std::printf("lone desk (measured first, alone):\n");
    printTimes("sign-in data time", loneSignIn, nullptr);
    printTimes("click data time", loneClick, nullptr);
    loneErrors.Print("  ");
    std::fflush(stdout);
    if (options.loneOnly)
        return loneErrors.Total() ? 1 : 0;

    Timeline timeline;
    timeline.signInEnd = (options.desks - 1) / options.rate;
    timeline.think = options.think;
    timeline.phases = options.stepUp;
    timeline.phase = options.phase;
    // Two phases' time: on two cores the sign-ins of a thousand people leave
    // a backlog of tens of seconds.
    timeline.settle = options.stepUp > 0 ? 2 * options.phase : 0;
    timeline.end = timeline.FirstPhase() + (options.stepUp > 0 ? options.stepUp * options.phase : options.duration);

    Errors errors;
    FailoverWatch failover(options.killCommand, options.killAt);
    std::vector<std::unique_ptr<Worker>> workers;
    const int threads = std::min(options.workers, options.desks);
    for (int w = 0; w < threads; ++w)
        workers.push_back(std::make_unique<Worker>(w, QStringLiteral("menu1"), timeline, errors, failover));
    for (int d = 0; d < options.desks; ++d)
        workers[d % threads]->AddDesk(d % users, d / options.rate);

    Monitor monitor(options.monitorDsn);
    Reloader reloader(options.reloadCommand, options.reloadEvery);
    monitor.Start();
    const Clock::time_point start = Clock::now();
    reloader.Start(timeline.end);
    failover.Start();
    std::vector<std::thread> running;
    for (auto& worker : workers)
        running.emplace_back([&worker, start] { worker->Run(start); });
    for (std::thread& t : running)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    reloader.Stop();
    monitor.Stop();
    failover.Stop();

    Results all;
    for (const auto& worker : workers)
        all.Merge(worker->Measured());
    std::vector<double> clickTimes;
    for (const Click& c : all.clicks)
        clickTimes.push_back(c.ms);
    std::printf("run (%.0f s):\n", elapsed);
    std::printf("  desks %d; sign-ins %zu (%.1f/s over the arrivals), failed %ld; clicks %zu (%.1f/s after the last sign-in), failed %ld; menus torn or wrong %ld\n",
                options.desks, all.signIns.size(), all.signIns.size() / std::max(timeline.signInEnd, 1.0), all.failedSignIns,
                all.clicks.size(),
                std::count_if(all.clicks.begin(), all.clicks.end(), [&](const Click& c) { return c.at >= timeline.signInEnd; }) /
                    std::max(timeline.end - timeline.signInEnd, 1.0),
                all.failedClicks, all.wrongMenus);
    printTimes("sign-in data time", percentiles(all.signIns), &loneSignIn);
    printTimes("click data time", percentiles(clickTimes), &loneClick);
    if (!loadPassword)
        std::printf("  trail: none (no password check, so no person to record starts under)\n");
    else
        std::printf("  trail%s: actions %ld (granted sign-ins and clicks, the lone desk's too), events recorded %ld, "
                    "actions that failed %ld (nothing to record), actions done without an event %ld\n",
                    recordTrail ? "" : " (starts not recorded: --no-trail)", trailActions.load(), trailRecorded.load(),
                    trailActions.load() - trailRecorded.load() - trailUnrecorded.load(), trailUnrecorded.load());
    const Percentiles lag = percentiles(all.lag);
    std::printf("  actions started late by p95 %.1f ms, max %.1f ms (the desks' own threads keeping up)\n", lag.p95, lag.max);

    if (options.stepUp > 0) {
        // A phase is saturated once a click fails in it or its p95 passes
        // what a person notices (100 ms); the rate the server keeps up with
        // is the highest of the phases before.
        constexpr double kNoticedMs = 100;
        std::printf("  step-up, clicks per phase of %.0f s (every desk signed in):\n", options.phase);
        auto inSettling = [&](double at) { return at >= timeline.signInEnd && at < timeline.FirstPhase(); };
        std::vector<double> settling;
        for (const Click& c : all.clicks)
            if (inSettling(c.at))
                settling.push_back(c.ms);
        const Percentiles sp = percentiles(settling);
        std::printf("    settling (think %.2f s, not counted): %7.1f clicks/s, p50 %6.2f p95 %7.2f p99 %7.2f max %8.2f ms, %ld failed\n",
                    options.think, settling.size() / std::max(timeline.settle, 1.0), sp.p50, sp.p95, sp.p99, sp.max,
                    static_cast<long>(std::count_if(all.failedClicksAt.begin(), all.failedClicksAt.end(), inSettling)));
        double best = 0;
        int saturatedAt = -1;
        for (int p = 0; p < options.stepUp; ++p) {
            std::vector<double> times;
            for (const Click& c : all.clicks)
                if (timeline.PhaseAt(c.at) == p)
                    times.push_back(c.ms);
            const long failed = std::count_if(all.failedClicksAt.begin(), all.failedClicksAt.end(),
                                              [&](double at) { return timeline.PhaseAt(at) == p; });
            const Percentiles pp = percentiles(times);
            const double rate = times.size() / options.phase;
            const bool within = pp.n > 0 && failed == 0 && pp.p95 <= kNoticedMs;
            std::printf("    think %6.2f s: %7.1f clicks/s, p50 %6.2f p95 %7.2f p99 %7.2f max %8.2f ms, %ld failed%s\n",
                        options.think / std::pow(2.0, p), rate, pp.p50, pp.p95, pp.p99, pp.max, failed,
                        within ? "" : ": saturated");
            if (!within && saturatedAt < 0)
                saturatedAt = p;
            if (saturatedAt < 0)
                best = std::max(best, rate);
        }
        if (saturatedAt < 0)
            std::printf("  not saturated after %d phases: give more (--step-up)\n", options.stepUp);
        std::printf("  highest click rate before saturation (no failed click, p95 <= %.0f ms): %.1f clicks/s\n",
                    kNoticedMs, best);
    }
    monitor.Print();
    reloader.Print();
    failover.Print(all.wrongMenus);
    errors.Print("  ");
    std::fflush(stdout);
    return 0;
}
