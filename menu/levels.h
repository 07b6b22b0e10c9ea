#pragma once
// Tree identifiers: levels joined by "_". The node of level k is named by the
// prefix of the first k levels, so a node's name is its full path. The limits
// the windows below come from are in menurules.h.
#include <QString>

// The number of levels: one more than the number of "_" within the limits
// (each step looks at no more than 1000 characters after the previous "_").
int CountLevels(const QString& id);
// The prefix of id that holds its first `level` levels. Each step looks for
// the next "_" within the 100 characters after the previous one; a step that
// finds none keeps the previous prefix. Level 100 and beyond yield "".
QString LevelPrefix(int level, const QString& id);
// The name of the node at `level` (1-based) of an identifier with `levels`
// levels: the prefix for a directory, the whole identifier for the leaf.
QString LevelId(int level, int levels, const QString& id);
