#pragma once
// The rules of the menu tree that more than one place needs, each named once:
// how a screen's class name is made and the limits of a tree identifier. The
// rules of a menu item itself (what a separator is, what a Name may be) live
// with the item, TMenuItem (kLineCaption, IsLine, IsValidIdent), since the
// platform draws and checks them; the tables' columns live next to their SQL
// in functiontables.h.
#include <QString>

// The class a clickable entry opens: "T" followed by the entry's function.
inline QString ScreenClassName(const QString& funcId)
{
    return QStringLiteral("T") + funcId;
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
