#pragma once
// The rules of the menu tree that more than one place needs, each named once:
// the name a sign-in yields, how a screen's class name is made and matched,
// and the limits of a tree identifier. The
// rules of a menu item itself (what a separator is, what a Name may be) live
// with the item, TMenuItem (kLineCaption, IsLine, IsValidIdent), since the
// platform draws and checks them; the tables' columns live next to their SQL
// in functiontables.h.
#include <QString>
#include <QStringView>

// The name a sign-in yields for what was typed: its letters upper case, as
// the sign-in form's edit makes them while they are typed (ecUpperCase). The
// rights rows, the passwords and the trail are all keyed by it.
inline QString SignInName(QStringView typed)
{
    return typed.toString().toUpper();
}
// Whether a name is one a sign-in can yield: a rights row for any other name
// is never read.
inline bool IsSignInName(QStringView name)
{
    return name == SignInName(name);
}

// The class a clickable entry opens: "T" followed by the entry's function.
inline QString ScreenClassName(const QString& funcId)
{
    return QStringLiteral("T") + funcId;
}

// How a screen's class name is matched: ASCII letter case aside (the names
// are identifiers). The registry keys its classes so, and the tool asks
// whether a screen exists so.
inline char16_t ClassNameKeyChar(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}
inline QString ClassNameKey(const QString& name)
{
    QString key = name;
    for (QChar& c : key)
        c = QChar(ClassNameKeyChar(c.unicode()));
    return key;
}
// Whether two names have one key, found without making either.
inline bool SameClassName(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (ClassNameKeyChar(a[i].unicode()) != ClassNameKeyChar(b[i].unicode()))
            return false;
    return true;
}

// Limits of a tree identifier. Within them, a level is the text between two
// "_" and the levels of an identifier are read as written; past them, the
// level arithmetic (levels.h) looks only at windows of the identifier:
// CountLevels looks at most kMaxIdLength characters past each "_", and
// LevelPrefix looks for each "_" within kMaxLevelLength + 1 characters of the
// previous one and has no prefix at level kMaxLevels or beyond.
inline constexpr int kMaxLevels = 100;
inline constexpr int kMaxLevelLength = 99;
inline constexpr int kMaxIdLength = 1000;
