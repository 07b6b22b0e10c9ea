#include "serverstore.h"

#include "exceptions.h"
#include "passwordhash.h"
#include "query.h"

#include <QScopeGuard>

namespace ServerStore {
namespace {

constexpr char16_t kSaltSql[] = u"select dynform_auth.signin_salt(?) as salt";
constexpr char16_t kVerifySql[] = u"select dynform_auth.signin_verify(?, ?) as ok";
constexpr char16_t kSetSql[] = u"select dynform_auth.set_password(?, ?, ?) as done";
constexpr char16_t kRemoveSql[] = u"select dynform_auth.remove_password(?) as removed";
constexpr char16_t kUsersSql[] = u"select u as user_id from dynform_auth.password_users() u";

QString dataSource(const QString& connectionString)
{
    return TQuery::DataSourceOf(connectionString);
}

// Runs one statement; a refusal of the server's grants says what is missing.
void run(TQuery& query, const QString& sql, const QVariantList& values, const QString& refusal = {})
{
    query.SetSQL(sql);
    query.SetParameters(values);
    try {
        query.Open();
    } catch (const EDataError& e) {
        if (!refusal.isEmpty() && e.PermissionDenied())
            throw Exception(refusal + QStringLiteral(" (the server said: %1)").arg(e.Message().simplified()));
        throw;
    }
}

QString adminRefusal(const QString& connectionString)
{
    return QStringLiteral("the role that the data source %1 signs in as may not set passwords: use an "
                          "administrator's own data source (--dsn), whose role holds dynform_passwords")
        .arg(dataSource(connectionString));
}

QByteArray saltOf(TQuery& query, const QString& user)
{
    run(query, QString::fromUtf16(kSaltSql), {user});
    const QByteArray salt = QByteArray::fromHex(query.FieldByName(QStringLiteral("salt")).AsString().toLatin1());
    if (salt.size() != PasswordHash::kSaltBytes)
        throw Exception(QStringLiteral("the data source %1 handed out no usable salt").arg(dataSource(query.ConnectionString())));
    return salt;
}

bool matchesKey(TQuery& query, const QString& user, const QByteArray& key)
{
    QByteArray hex = key.toHex();
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(hex); });
    run(query, QString::fromUtf16(kVerifySql), {user, QString::fromLatin1(hex)});
    return query.FieldByName(QStringLiteral("ok")).AsString() == u"1";
}

} // namespace

bool Verify(const QString& connectionString, const QString& user, const QByteArray& password)
{
    TQuery query(connectionString);
    const QByteArray salt = saltOf(query, user);
    QByteArray key = PasswordHash::DeriveKey(password, salt);
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(key); });
    return matchesKey(query, user, key);
}

QByteArray Salt(const QString& connectionString, const QString& user, TDataSession* session)
{
    TQuery query(connectionString, session);
    return saltOf(query, user);
}

bool MatchesKey(const QString& connectionString, const QString& user, const QByteArray& key, TDataSession* session)
{
    TQuery query(connectionString, session);
    return matchesKey(query, user, key);
}

void Set(const QString& connectionString, const QString& user, const QByteArray& password)
{
    const QByteArray salt = PasswordHash::RandomSalt();
    QByteArray key = PasswordHash::DeriveKey(password, salt);
    QByteArray hex = key.toHex();
    const auto wipe = qScopeGuard([&] {
        PasswordHash::Wipe(key);
        PasswordHash::Wipe(hex);
    });
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kSetSql), {user, QString::fromLatin1(salt.toHex()), QString::fromLatin1(hex)},
        adminRefusal(connectionString));
}

bool Remove(const QString& connectionString, const QString& user)
{
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kRemoveSql), {user}, adminRefusal(connectionString));
    return query.FieldByName(QStringLiteral("removed")).AsString() != u"0";
}

QStringList Users(const QString& connectionString)
{
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kUsersSql), {}, adminRefusal(connectionString));
    QStringList users;
    for (query.First(); !query.Eof(); query.Next())
        users << query.FieldByName(QStringLiteral("user_id")).AsString();
    return users;
}

} // namespace ServerStore
