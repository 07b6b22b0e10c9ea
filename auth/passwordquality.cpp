#include "passwordquality.h"

#include <QList>
#include <QScopeGuard>
#include <algorithm>
#include <pwquality.h>

namespace PasswordQuality {
namespace {

// Our sentence for each of libpwquality's answers.
QString sentenceFor(int error)
{
    switch (error) {
    case PWQ_ERROR_EMPTY_PASSWORD:
        return QStringLiteral("新密碼不可空白。");
    case PWQ_ERROR_SAME_PASSWORD:
        return QStringLiteral("新密碼不可與目前密碼相同。");
    case PWQ_ERROR_TOO_SIMILAR:
    case PWQ_ERROR_CASE_CHANGES_ONLY:
    case PWQ_ERROR_ROTATED:
        return QStringLiteral("新密碼與目前密碼太過相似,請另選一個。");
    case PWQ_ERROR_USER_CHECK:
    case PWQ_ERROR_GECOS_CHECK:
    case PWQ_ERROR_BAD_WORDS:
        return QStringLiteral("新密碼不可包含帳號名稱。");
    case PWQ_ERROR_CRACKLIB_CHECK:
        return QStringLiteral("新密碼是字典中的字詞,或是常見、過於簡單有規律的密碼,請另選一個。");
    case PWQ_ERROR_PALINDROME:
    case PWQ_ERROR_MAX_CONSECUTIVE:
    case PWQ_ERROR_MAX_CLASS_REPEAT:
    case PWQ_ERROR_MAX_SEQUENCE:
        return QStringLiteral("新密碼過於簡單有規律(重複、回文或連續的字元),請另選一個。");
    default:
        return QStringLiteral("無法檢查新密碼(密碼品質檢查程式庫錯誤 %1),請洽管理者。").arg(error);
    }
}

} // namespace

QString LengthRefusal(const QByteArray& newPassword, int minLength)
{
    const qsizetype length = QString::fromUtf8(newPassword).toUcs4().size();
    if (length == 0)
        return sentenceFor(PWQ_ERROR_EMPTY_PASSWORD);
    minLength = LeastLength(minLength);
    if (length < minLength)
        return QStringLiteral("新密碼至少要 %1 個字元。").arg(minLength);
    if (length > kMaxLength)
        return QStringLiteral("新密碼最多 %1 個字元。").arg(kMaxLength);
    return {};
}

QString Refusal(const QString& user, const QByteArray& newPassword, const QByteArray& current, int minLength)
{
    if (QString refusal = LengthRefusal(newPassword, minLength); !refusal.isEmpty())
        return refusal;

    pwquality_settings_t* settings = pwquality_default_settings();
    if (!settings)
        return sentenceFor(PWQ_ERROR_MEM_ALLOC);
    const auto free = qScopeGuard([&] { pwquality_free_settings(settings); });
    // No rules of composition (NIST SP 800-63B 5.1.1.2): no credits, classes
    // or repeat limits; the length is ours, above, in characters rather than
    // bytes. Left on: the dictionary, the user name, the current password,
    // palindromes. The system's pwquality.conf is not read: the rules are
    // this program's.
    for (const int setting : {PWQ_SETTING_DIG_CREDIT, PWQ_SETTING_UP_CREDIT, PWQ_SETTING_LOW_CREDIT,
                              PWQ_SETTING_OTH_CREDIT, PWQ_SETTING_MIN_CLASS, PWQ_SETTING_MAX_REPEAT,
                              PWQ_SETTING_MAX_CLASS_REPEAT, PWQ_SETTING_MAX_SEQUENCE, PWQ_SETTING_GECOS_CHECK})
        pwquality_set_int_value(settings, setting, 0);
    pwquality_set_int_value(settings, PWQ_SETTING_MIN_LENGTH, 0);
    pwquality_set_int_value(settings, PWQ_SETTING_DICT_CHECK, 1);
    pwquality_set_int_value(settings, PWQ_SETTING_USER_CHECK, 1);

    const QByteArray name = user.toUtf8();
    void* detail = nullptr;
    const int score = pwquality_check(settings, newPassword.constData(),
                                      current.isEmpty() ? nullptr : current.constData(), name.constData(), &detail);
    // The detail only feeds the library's own English text, which it also
    // frees; that text is made and dropped unread.
    if (score < 0) {
        char english[PWQ_MAX_ERROR_MESSAGE_LEN];
        pwquality_strerror(english, sizeof english, score, detail);
    }
    return score >= 0 ? QString() : sentenceFor(score);
}

} // namespace PasswordQuality
