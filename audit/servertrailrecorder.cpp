// The trail of a desk signed in to a database server: the server's, written
// by its own functions (postgres/people.sql) under the person's login.
#include "trailrecorder.h"

#include "dataerror.h"
#include "datasession.h"
#include "exceptions.h"
#include "query.h"

#include <QUuid>

namespace {

constexpr char16_t kStartSql[] = u"select dynform_auth.record_start(cast(? as uuid), ?, ?) as answer";
constexpr char16_t kScreenEventSql[] = u"select dynform_auth.record_screen_event(?, ?) as answer";
constexpr char16_t kSignOutSql[] = u"select dynform_auth.signout() as answer";
constexpr char16_t kUsualSql[] =
    u"select function_id from dynform_auth.usual_functions(cast(? as integer), cast(? as integer))";

// A launch's own identifier: sent again with the same start, it is recorded once.
QString launchId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

class ServerRecorder final : public TrailRecorder {
public:
    ServerRecorder(QString user, TDataSession& data, QString connectionString)
        : TrailRecorder(std::move(user)), m_data(data), m_connectionString(std::move(connectionString))
    {
    }
    ~ServerRecorder() override { SignOut(); }
    bool TakesChecks() const override { return true; }

private:
    // The one answer of the server's trail functions: whether it recorded.
    // repeat: whether the statement may be sent again on a fresh connection
    // when it finds its kept one gone.
    bool answered(const char16_t* sql, const QVariantList& values,
                  RetryPolicy::Repeat repeat = RetryPolicy::Repeat::WhenFoundGone)
    {
        try {
            TQuery query(m_connectionString, &m_data);
            query.SetRepeat(repeat);
            query.SetSQL(QString::fromUtf16(sql));
            query.SetParameters(values);
            query.Open();
            return query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
        } catch (const Exception&) {
            // The work goes on whether its event was recorded or not; the
            // caller is told by the result.
            return false;
        }
    }

    bool recordStart(const QString& funcId, StartOutcome outcome) override
    {
        return answered(kStartSql, {launchId(), funcId, StartOutcomeName(outcome)});
    }

    bool recordScreenEvent(const QString& funcId, const QString& detail) override
    {
        // A second run could record the event twice.
        return answered(kScreenEventSql, {funcId, detail}, RetryPolicy::Repeat::Never);
    }

    std::optional<CheckedStart> checkRightRecordingStart(const QString& checkedStartSql,
                                                         const QVariantList& values) override
    {
        QVariantList launch{launchId()};
        launch += values;
        try {
            TQuery query(m_connectionString, &m_data);
            // Lost with its connection, the start may or may not have been
            // recorded: the same launch once more on a fresh connection is
            // recorded once either way.
            query.SetRepeat(RetryPolicy::Repeat::Keyed);
            query.SetSQL(checkedStartSql);
            query.SetParameters(launch);
            query.Open();
            query.First();
            CheckedStart checked;
            checked.found = query.FieldByName(QStringLiteral("present")).AsString() == u"1";
            if (checked.found)
                checked.permission = query.FieldByName(QStringLiteral("permission")).AsString();
            checked.recorded = query.FieldByName(QStringLiteral("answer")).AsString() == u"recorded";
            return checked;
        } catch (const EDataError&) {
            // The caller tells the failures apart (a server with no trail
            // from a failure).
            throw;
        } catch (const Exception&) {
            return std::nullopt;
        }
    }

    // The server records the sign-in; a sign-out it misses leaves the
    // person's sessions no more open than they were.
    bool recordSignOut() override { return answered(kSignOutSql, {}); }

    QStringList usualFunctions(int days, int limit) override
    {
        QStringList usual;
        try {
            TQuery query(m_connectionString, &m_data);
            query.SetSQL(QString::fromUtf16(kUsualSql));
            query.SetParameters({QString::number(days), QString::number(limit)});
            query.Open();
            for (query.First(); !query.Eof(); query.Next())
                usual << query.FieldByName(QStringLiteral("function_id")).AsString();
        } catch (const Exception&) {
            // The dialog lists the menu in its own order, with no usual functions first.
        }
        return usual;
    }

    TDataSession& m_data;
    QString m_connectionString;
};

} // namespace

std::unique_ptr<TrailRecorder> ServerTrailRecorder(QString user, TDataSession& data, QString connectionString)
{
    return std::make_unique<ServerRecorder>(std::move(user), data, std::move(connectionString));
}
