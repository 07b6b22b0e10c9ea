/*
 * Reads, prunes and sums up the trail of events from one of two stores. ReadTrail, PruneTrail and
 * ReadStarts each ask deskTrail first: the desk's file is read whole and filtered in memory, while
 * a server gets SQL with bound values through runAsAuditor. A filter must mean the same on both
 * paths, so the SQL pieces and AuditFilter::Matches state the same conditions and change together.
 * Times go to the server as UTC text and come back as milliseconds, made local by fromMs.
 * AuditJson and AuditText only format a list already read.
 */
#include "audittrail.h"

#include "credentials.h"
#include "desktrail.h"
#include "exceptions.h"
#include "query.h"
#include "terminal.h"

#include <QJsonArray>
#include <algorithm>
#include <iterator>
#include <QRegularExpression>

namespace {

// The statement is made of fixed pieces, one per filter given, so that the
// server plans each shape on its own (user and time on events_user_at, time
// alone on events_at); every value is bound.
constexpr char16_t kEventsSql[] =
    u"select (extract(epoch from at) * 1000)::bigint as at_ms, user_id, kind, coalesce(function_id, '') as function_id, "
    u"coalesce(host(client_addr), '') as client_addr, coalesce(application_name, '') as application_name, "
    u"coalesce(by_role, '') as by_role, coalesce(detail, '') as detail from dynform_audit.events where true";
constexpr char16_t kByUser[] = u" and user_id = ?";
constexpr char16_t kSince[] = u" and at >= cast(? as timestamptz)";
constexpr char16_t kUntil[] = u" and at < cast(? as timestamptz)";
// The kinds travel as one bound string joined by commas, which the server splits again; a kind
// must therefore hold no comma itself.
constexpr char16_t kOfKinds[] = u" and kind = any(string_to_array(?, ','))";
// id settles the order of events written at the same instant, so that two readings list them
// alike.
constexpr char16_t kOrder[] = u" order by at, id";
constexpr char16_t kPruneSql[] = u"select dynform_audit.prune_before(cast(? as timestamptz)) as gone";
// The time bound sits in the count's filter, not in the where: a function last started 200 days
// ago still yields its last_ms, with recent 0.
constexpr char16_t kStartsSql[] =
    u"select user_id, function_id, (extract(epoch from max(at)) * 1000)::bigint as last_ms, "
    u"count(*) filter (where at >= cast(? as timestamptz)) as recent from dynform_audit.events "
    u"where kind = 'function_started' group by user_id, function_id";

// Written in UTC with a closing Z, so the cast does not depend on the time zone of the server's
// session: 08:30 at +08:00 goes out as 00:30:00.000Z.
QString serverTime(const QDateTime& at)
{
    return at.toUTC().toString(Qt::ISODateWithMs);
}

// Runs one statement as an auditor; a refusal of the grants says what is needed.
void runAsAuditor(TQuery& query, const QString& sql, const QVariantList& values)
{
    query.SetSQL(sql);
    query.SetParameters(values);
    try {
        query.Open();
    } catch (const EDataError& e) {
        if (e.PermissionDenied())
            throw Exception(QStringLiteral("the role that the data source %1 signs in as may not read the trail: use "
                                           "an auditor's own data source (--dsn), whose role holds dynform_auditors "
                                           "(the server said: %2)")
                                .arg(TQuery::DataSourceOf(query.ConnectionString()), e.Message().simplified()));
        // Rethrown as it is, still an EDataError, so that a caller can tell a refused sign-in from
        // other failures by What().
        throw;
    }
}

QDateTime fromMs(const QString& ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms.toLongLong()).toLocalTime();
}

// The trail is kept where the passwords are: the desk's own file with the
// settings file, else the server the auditor's connection reaches.
bool deskTrail(const QString& auditorConnection)
{
    return Credentials::AdministeredStore(auditorConnection) == Credentials::Store::SettingsFile;
}

} // namespace

// A field left empty or invalid lets every event through. The range is half open: an event at
// exactly midnight belongs to the range that starts there, not to the one that ends there, so
// adjoining ranges count it once.
bool AuditFilter::Matches(const AuditEvent& event) const
{
    return (user.isEmpty() || event.user == user) && (!since.isValid() || event.at >= since)
           && (!until.isValid() || event.at < until) && (kinds.isEmpty() || kinds.contains(event.kind));
}

QList<AuditEvent> ReadTrail(const QString& auditorConnection, const AuditFilter& filter)
{
    QList<AuditEvent> events;
    if (deskTrail(auditorConnection)) {
        for (const AuditEvent& event : DeskTrail::Read())
            if (filter.Matches(event))
                events << event;
        // Stable, so events with equal times keep the order they have in the file, as id does for
        // a server's.
        std::stable_sort(events.begin(), events.end(),
                         [](const AuditEvent& a, const AuditEvent& b) { return a.at < b.at; });
        return events;
    }
    // The markers are filled by position: each value must be added in the same step as the piece
    // that holds its ?, or the later values slip to the wrong condition.
    QString sql = QString::fromUtf16(kEventsSql);
    QVariantList values;
    if (!filter.user.isEmpty()) {
        sql += QString::fromUtf16(kByUser);
        values << filter.user;
    }
    if (filter.since.isValid()) {
        sql += QString::fromUtf16(kSince);
        values << serverTime(filter.since);
    }
    if (filter.until.isValid()) {
        sql += QString::fromUtf16(kUntil);
        values << serverTime(filter.until);
    }
    if (!filter.kinds.isEmpty()) {
        sql += QString::fromUtf16(kOfKinds);
        values << filter.kinds.join(u',');
    }
    TQuery query(auditorConnection);
    runAsAuditor(query, sql + QString::fromUtf16(kOrder), values);
    // The names are the aliases given in kEventsSql; the two must stay in step.
    auto field = [&](const char* name) { return query.FieldByName(QLatin1String(name)).AsString(); };
    for (query.First(); !query.Eof(); query.Next())
        events << AuditEvent{fromMs(field("at_ms")), field("user_id"),     field("kind"),   field("function_id"),
                             field("client_addr"),   field("application_name"), field("by_role"), field("detail")};
    return events;
}

qint64 PruneTrail(const QString& auditorConnection, const QDateTime& before)
{
    if (deskTrail(auditorConnection))
        throw Exception(QStringLiteral("the desk's trail %1 is the desk account's own file and is never rewritten; "
                                       "--prune-before prunes a server's trail, through an auditor's --dsn")
                            .arg(DeskTrail::Path()));
    TQuery query(auditorConnection);
    // The pruning is a select of a server function, so it yields a row, whose gone column is the
    // number of events removed.
    runAsAuditor(query, QString::fromUtf16(kPruneSql), {serverTime(before)});
    return query.FieldByName(QStringLiteral("gone")).AsString().toLongLong();
}

// The null character keeps the pairs apart: without it user AB with function C and user A with
// function BC would share the key ABC.
QString UsageKey(const QString& user, const QString& funcId)
{
    return user + QChar(0) + funcId;
}

StartsByRight ReadStarts(const QString& auditorConnection, const QDateTime& recentSince)
{
    StartsByRight starts;
    if (deskTrail(auditorConnection)) {
        for (const AuditEvent& event : DeskTrail::Read()) {
            if (event.kind != AuditKind::FunctionStarted)
                continue;
            // The first start of a pair creates its entry with recent 0. Taking the larger time
            // each time means the events may come in any order.
            StartUsage& usage = starts[UsageKey(event.user, event.functionId)];
            usage.last = std::max(usage.last, event.at);
            usage.recent += event.at >= recentSince ? 1 : 0;
        }
        return starts;
    }
    TQuery query(auditorConnection);
    runAsAuditor(query, QString::fromUtf16(kStartsSql), {serverTime(recentSince)});
    auto field = [&](const char* name) { return query.FieldByName(QLatin1String(name)).AsString(); };
    for (query.First(); !query.Eof(); query.Next())
        starts.insert(UsageKey(field("user_id"), field("function_id")),
                      {fromMs(field("last_ms")), field("recent").toInt()});
    return starts;
}

QDateTime ParseAuditTime(const QString& text, const QDateTime& now)
{
    // Five digits at most keep the number well inside an int; 100000d does not match and ends in
    // the error below.
    static const QRegularExpression kDaysAgo(QStringLiteral("^([0-9]{1,5})d$"));
    // The time of day is kept: 30d asked on 2026-12-31 at 08:30 means 2026-12-01 at 08:30, not
    // midnight.
    if (const QRegularExpressionMatch days = kDaysAgo.match(text); days.hasMatch())
        return now.addDays(-days.captured(1).toInt());
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Accepts a blank between date and time: 2026-12-01 08:30 is tried again as 2026-12-01T08:30.
    if (!at.isValid())
        at = QDateTime::fromString(QString(text).replace(u' ', u'T'), Qt::ISODateWithMs);
    if (!at.isValid()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        // startOfDay gives the first moment that exists on that day, also where a clock change
        // skips midnight.
        if (date.isValid())
            at = date.startOfDay();
    }
    if (!at.isValid())
        throw Exception(QStringLiteral("'%1' is not a time: give a date (2026-12-01), a date and time "
                                       "(2026-12-01T08:30, local unless it ends in Z or an offset such as +08:00), "
                                       "or a number of days ago (30d)")
                            .arg(Printable(text.left(60))));
    return at;
}

QString AuditTimeText(const QDateTime& at)
{
    // Qt prints a plain local time without its offset, so it is turned into one with a fixed
    // offset first: 2026-12-01T08:30:00.000+08:00, the 29 characters the TIME column of AuditText
    // is wide.
    const QDateTime local = at.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonObject AuditJson(const QList<AuditEvent>& events)
{
    QJsonArray list;
    for (const AuditEvent& event : events) {
        // The server's query turns missing values into empty text; here they become null again.
        // User and kind are written as they stand.
        auto orNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
        list.append(QJsonObject{{"at", AuditTimeText(event.at)},
                                {"user", event.user},
                                {"kind", event.kind},
                                {"function", orNull(event.functionId)},
                                {"client_addr", orNull(event.clientAddr)},
                                {"application_name", orNull(event.applicationName)},
                                {"by", orNull(event.by)},
                                {"detail", orNull(event.detail)}});
    }
    return {{"events", list}};
}

QString AuditText(const QList<AuditEvent>& events)
{
    // Cells padded one by one: text from the trail never passes through a
    // format string, where a "%1" in a name would be taken for a field.
    auto line = [](const QStringList& cells) {
        // Seven widths for eight cells: the detail comes last and is not padded. A longer cell is
        // not cut, it pushes the rest of its line to the right.
        static const int kWidths[] = {29, 16, 23, 12, 15, 16, 16};
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i)
            text += i < qsizetype(std::size(kWidths)) ? cells[i].leftJustified(kWidths[i]) + u' ' : cells[i];
        return text + u'\n';
    };
    auto shown = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : Printable(text); };
    QString out = line({"TIME", "USER", "KIND", "FUNCTION", "ADDRESS", "APPLICATION", "BY", "DETAIL"});
    for (const AuditEvent& event : events)
        out += line({AuditTimeText(event.at), shown(event.user), Printable(event.kind), shown(event.functionId),
                     shown(event.clientAddr), shown(event.applicationName), shown(event.by), shown(event.detail)});
    return out;
}
