/*
 * Turns a failed or abandoned ODBC call into an EDataError whose kind callers can act on, with a
 * report that ends in the driver's own words. ConnectFailure and StatementFailure test the
 * diagnostics in a fixed order and the first match wins, so moving a test changes the kind. Where
 * a wait was given up and there are no diagnostics, the Abandoned functions supply a text and the
 * state HYT00 themselves. Errors are returned, not thrown, and no state is kept between calls.
 */
#include "datafailures.h"

namespace DataFailures {

QString UnreachableReport(const QString& source, int timeout, bool timedOut, const QString& driverText)
{
    const QString cause = timedOut ? QStringLiteral("無法連線到資料來源 %1:%2 秒內沒有回應。").arg(source).arg(timeout)
                                   : QStringLiteral("無法連線到資料來源 %1。").arg(source);
    return cause + u'\n' + driverText;
}

QString TimeoutReport(const QString& source, int timeout, const QString& driverText)
{
    return QStringLiteral("資料來源 %1 在 %2 秒內沒有完成查詢(資料表可能正被鎖定,或伺服器忙碌)。")
               .arg(source)
               .arg(timeout) +
           u'\n' + driverText;
}

QString ReadOnlyReport(const QString& source, const QString& driverText)
{
    return QStringLiteral("資料來源 %1 的伺服器目前不接受寫入(可能正在切換主伺服器),請稍後再試一次。").arg(source) +
           u'\n' + driverText;
}

QString AbandonedText(int waitedSeconds)
{
    return QStringLiteral("No answer from the server within %1 s; the connection was given up.").arg(waitedSeconds);
}

bool TimedOut(const Odbc::Diagnostics& diagnostics, const QElapsedTimer& clock, int limit)
{
    // These states count as a timeout however little time has passed, even with no limit set.
    if (diagnostics.firstState == u"HYT00" || diagnostics.firstState == u"HYT01" || diagnostics.firstState == u"57014")
        return true;
    // The 250 ms margin catches a failure just short of the deadline: with a limit of 5, anything
    // from 4750 ms on is late. Without the test for a positive limit, 0 would make every failure
    // late.
    return limit > 0 && clock.elapsed() >= qint64(limit) * 1000 - 250;
}

bool LoginRefused(const Odbc::Diagnostics& diagnostics)
{
    if (!diagnostics.firstState.startsWith(u"08") && !diagnostics.firstState.startsWith(u"28"))
        return false;
    // The server: "password authentication failed for user"; the pooler:
    // "SASL authentication failed"; libpq when a DSN gives no password to a
    // server that wants one: "no password supplied".
    for (const char16_t* words : {u"authentication failed", u"no password supplied"})
        if (diagnostics.text.contains(QStringView(words), Qt::CaseInsensitive))
            return true;
    return false;
}

EDataError ConnectFailure(const QString& source, int timeout, const Odbc::Diagnostics& diagnostics,
                          const QElapsedTimer& clock)
{
    // Tested before the clock, so a refusal arriving 4.9 s into a 5 s timeout is still a refused
    // login.
    if (LoginRefused(diagnostics))
        return EDataError(diagnostics.text, diagnostics.firstState, EDataError::Kind::LoginRefused);
    const bool late = TimedOut(diagnostics, clock, timeout);
    return EDataError(UnreachableReport(source, timeout, late, diagnostics.text), diagnostics.firstState,
                      late ? EDataError::Kind::TimedOut : EDataError::Kind::Unreachable);
}

EDataError AbandonedConnect(const QString& source, int timeout)
{
    return EDataError(UnreachableReport(source, timeout, true, AbandonedText(timeout)), QStringLiteral("HYT00"),
                      EDataError::Kind::TimedOut);
}

EDataError AbandonedStatement(const QString& source, int timeout)
{
    return EDataError(TimeoutReport(source, timeout, AbandonedText(timeout)), QStringLiteral("HYT00"),
                      EDataError::Kind::TimedOut);
}

EDataError StatementFailure(const QString& source, int timeout, const Odbc::Diagnostics& diagnostics,
                            const QElapsedTimer* clock, bool connectionDead)
{
    const QString& state = diagnostics.firstState;
    // Without a clock even HYT00 is not taken as a timeout here and falls through to the tests
    // below.
    if (clock && TimedOut(diagnostics, *clock, timeout))
        return EDataError(TimeoutReport(source, timeout, diagnostics.text), state, EDataError::Kind::TimedOut);
    // Must precede the general test: IsConnectionState accepts this state too, and the user would
    // get only the driver's text.
    if (state == EDataError::kReadOnlyState)
        return EDataError(ReadOnlyReport(source, diagnostics.text), state, EDataError::Kind::ConnectionLost);
    // The driver knows its connection is gone even where the state it gave
    // does not say so.
    if (EDataError::IsConnectionState(state) || connectionDead)
        return EDataError(diagnostics.text, state, EDataError::Kind::ConnectionLost);
    // The one kind for which ConnectionLost() is false.
    return EDataError(diagnostics.text, state, EDataError::Kind::Refused);
}

} // namespace DataFailures
