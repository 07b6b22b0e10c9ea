#include "serverstore.h"

#include "exceptions.h"
#include "passwordhash.h"
#include "query.h"

#include <QHash>
#include <QScopeGuard>
#include <sodium.h>

namespace ServerStore {
namespace {

constexpr char16_t kBeginSql[] = u"select salt, nonce from dynform_auth.signin_begin(?)";
constexpr char16_t kVerifySql[] =
    u"select outcome, wait_seconds, initial::integer as initial, coalesce(token, '') as token "
    u"from dynform_auth.signin_verify(?, ?, ?)";
constexpr char16_t kSetSql[] = u"select dynform_auth.set_password(?, ?, ?, ?::boolean) as done";
constexpr char16_t kChangeSql[] =
    u"select outcome, wait_seconds, 0 as initial, '' as token from dynform_auth.password_change(?, ?, ?, ?, ?)";
constexpr char16_t kRulesSql[] = u"select min_length from dynform_auth.password_rules()";
constexpr char16_t kRemoveSql[] = u"select dynform_auth.remove_password(?) as removed";
constexpr char16_t kUsersSql[] = u"select u as user_id from dynform_auth.password_users() u";
constexpr char16_t kReportSql[] =
    u"select user_id, failures, coalesce(extract(epoch from held_until)::bigint, 0) as held_until, "
    u"disabled::integer as disabled, initial::integer as initial, extract(epoch from set_at)::bigint as set_at "
    u"from dynform_auth.password_report()";
constexpr char16_t kUnlockSql[] = u"select dynform_auth.unlock_name(?) as freed";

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

// A sign-in's statement, run again when the server could not serialize it
// with another desk's on the same name (the desks' role reads in repeatable
// read): the failed try committed nothing, so the same nonce still answers.
void runSignIn(TQuery& query, const QString& sql, const QVariantList& values)
{
    constexpr int kTries = 20;
    for (int tried = 1;; ++tried) {
        try {
            run(query, sql, values);
            return;
        } catch (const EDataError& e) {
            if (tried >= kTries || (e.SqlState() != u"40001" && e.SqlState() != u"40P01"))
                throw;
        }
    }
}

QString adminRefusal(const QString& connectionString)
{
    return QStringLiteral("the role that the data source %1 signs in as may not set passwords: use an "
                          "administrator's own data source (--dsn), whose role holds dynform_passwords")
        .arg(dataSource(connectionString));
}

Challenge begin(TQuery& query, const QString& user)
{
    runSignIn(query, QString::fromUtf16(kBeginSql), {user});
    Challenge challenge{QByteArray::fromHex(query.FieldByName(QStringLiteral("salt")).AsString().toLatin1()),
                        query.FieldByName(QStringLiteral("nonce")).AsString()};
    if (challenge.salt.size() != PasswordHash::kSaltBytes || challenge.nonce.size() != 32)
        throw Exception(QStringLiteral("the data source %1 handed out no usable challenge").arg(dataSource(query.ConnectionString())));
    return challenge;
}

// HMAC-SHA-256 under a 32-byte key.
QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    QByteArray signature(crypto_auth_hmacsha256_BYTES, Qt::Uninitialized);
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.constData()),
                                  size_t(message.size()));
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(signature.data()));
    sodium_memzero(&state, sizeof state);
    return signature;
}

QByteArray sha256(const QByteArray& bytes)
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()));
    return digest;
}

QByteArray xored(const QByteArray& a, const QByteArray& b)
{
    QByteArray result(a.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < a.size(); ++i)
        result[i] = char(a[i] ^ b[i]);
    return result;
}

// key XOR HMAC(SHA-256(key), "user,nonce,salt" + bound): bound is what
// else the proof vouches for (nothing for a sign-in).
QByteArray boundProof(const QString& user, const Challenge& challenge, const QByteArray& key, const QByteArray& bound)
{
    if (key.size() != crypto_hash_sha256_BYTES)
        throw Exception(QStringLiteral("a key of %1 bytes is not one of this system").arg(key.size()));
    if (sodium_init() < 0)
        throw Exception(QStringLiteral("libsodium could not be initialised"));
    QByteArray storedKey = sha256(key);
    QByteArray signature =
        hmac(storedKey, user.toUtf8() + ',' + challenge.nonce.toLatin1() + ',' + challenge.salt.toHex() + bound);
    const auto wipe = qScopeGuard([&] {
        PasswordHash::Wipe(storedKey);
        PasswordHash::Wipe(signature);
    });
    return xored(key, signature);
}

Answer answerOf(TQuery& query)
{
    const QString outcome = query.FieldByName(QStringLiteral("outcome")).AsString();
    Answer answer;
    answer.waitSeconds = query.FieldByName(QStringLiteral("wait_seconds")).AsString().toInt();
    answer.initial = query.FieldByName(QStringLiteral("initial")).AsString() == u"1";
    answer.token = query.FieldByName(QStringLiteral("token")).AsString();
    static const QHash<QString, Outcome> kOutcomes{{QStringLiteral("ok"), Outcome::SignedIn},
                                                   {QStringLiteral("wrong"), Outcome::Wrong},
                                                   {QStringLiteral("held"), Outcome::Held},
                                                   {QStringLiteral("disabled"), Outcome::Disabled},
                                                   {QStringLiteral("expired"), Outcome::Expired}};
    const auto found = kOutcomes.constFind(outcome);
    if (found == kOutcomes.constEnd())
        throw Exception(QStringLiteral("the data source %1 gave an answer this program does not know: %2")
                            .arg(dataSource(query.ConnectionString()), outcome.left(40)));
    answer.outcome = *found;
    return answer;
}

Answer prove(TQuery& query, const QString& user, const Challenge& challenge, const QByteArray& key)
{
    QByteArray hex = Proof(user, challenge, key).toHex();
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(hex); });
    runSignIn(query, QString::fromUtf16(kVerifySql), {user, challenge.nonce, QString::fromLatin1(hex)});
    return answerOf(query);
}

} // namespace

QByteArray Proof(const QString& user, const Challenge& challenge, const QByteArray& key)
{
    return boundProof(user, challenge, key, {});
}

Answer Verify(const QString& connectionString, const QString& user, const QByteArray& password)
{
    TQuery query(connectionString);
    const Challenge challenge = begin(query, user);
    QByteArray key = PasswordHash::DeriveKey(password, challenge.salt);
    const auto wipe = qScopeGuard([&] { PasswordHash::Wipe(key); });
    return prove(query, user, challenge, key);
}

Challenge Begin(const QString& connectionString, const QString& user, TDataSession* session)
{
    TQuery query(connectionString, session);
    return begin(query, user);
}

Answer Prove(const QString& connectionString, const QString& user, const Challenge& challenge, const QByteArray& key,
             TDataSession* session)
{
    TQuery query(connectionString, session);
    return prove(query, user, challenge, key);
}

Answer Change(const QString& connectionString, const QString& user, const QByteArray& current,
              const QByteArray& next)
{
    // The new key first: the nonce's minute is not spent on it.
    const QByteArray newSalt = PasswordHash::RandomSalt();
    QByteArray newKey = PasswordHash::DeriveKey(next, newSalt);
    TQuery query(connectionString);
    const Challenge challenge = begin(query, user);
    QByteArray key = PasswordHash::DeriveKey(current, challenge.salt);
    QByteArray verifier = sha256(key);
    // Only this desk (from the password) and the server (which keeps it)
    // know the current verifier; the mask under it is bound to this nonce.
    QByteArray mask = hmac(verifier, "change," + user.toUtf8() + ',' + challenge.nonce.toLatin1() + ',' +
                                         newSalt.toHex());
    QByteArray newVerifier = sha256(newKey);
    const QByteArray masked = xored(newVerifier, mask).toHex();
    QByteArray proof = boundProof(user, challenge, key, ",change," + newSalt.toHex() + ',' + masked).toHex();
    const auto wipe = qScopeGuard([&] {
        for (QByteArray* secret : {&newKey, &key, &verifier, &mask, &newVerifier, &proof})
            PasswordHash::Wipe(*secret);
    });
    runSignIn(query, QString::fromUtf16(kChangeSql),
              {user, challenge.nonce, QString::fromLatin1(proof), QString::fromLatin1(masked),
               QString::fromLatin1(newSalt.toHex())});
    return answerOf(query);
}

int MinLength(const QString& connectionString)
{
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kRulesSql), {});
    return query.FieldByName(QStringLiteral("min_length")).AsString().toInt();
}

void Set(const QString& connectionString, const QString& user, const QByteArray& password, bool initial)
{
    const QByteArray salt = PasswordHash::RandomSalt();
    QByteArray key = PasswordHash::DeriveKey(password, salt);
    QByteArray hex = key.toHex();
    const auto wipe = qScopeGuard([&] {
        PasswordHash::Wipe(key);
        PasswordHash::Wipe(hex);
    });
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kSetSql),
        {user, QString::fromLatin1(salt.toHex()), QString::fromLatin1(hex),
         initial ? QStringLiteral("true") : QStringLiteral("false")},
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

QMap<QString, SignInHolds::Standing> Standings(const QString& connectionString)
{
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kReportSql), {}, adminRefusal(connectionString));
    QMap<QString, SignInHolds::Standing> standings;
    auto field = [&](const char* name) { return query.FieldByName(QLatin1String(name)).AsString(); };
    for (query.First(); !query.Eof(); query.Next()) {
        SignInHolds::Standing& standing = standings[field("user_id")];
        standing.failures = field("failures").toInt();
        const qint64 held = field("held_until").toLongLong();
        standing.heldUntil = held > 0 ? QDateTime::fromSecsSinceEpoch(held) : QDateTime();
        standing.disabled = field("disabled") == u"1";
        standing.initial = field("initial") == u"1";
        standing.setAt = QDateTime::fromSecsSinceEpoch(field("set_at").toLongLong());
    }
    return standings;
}

bool Unlock(const QString& connectionString, const QString& user)
{
    TQuery query(connectionString);
    run(query, QString::fromUtf16(kUnlockSql), {user}, adminRefusal(connectionString));
    return query.FieldByName(QStringLiteral("freed")).AsString() != u"0";
}

} // namespace ServerStore
