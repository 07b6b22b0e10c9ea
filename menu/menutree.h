#pragma once
// The routines that find and create menu levels, on the plain item tree.
#include "menuitem.h"

// The first direct child of parent, in child order, whose Name equals name
// exactly (case-sensitive), or nullptr.
TMenuItem* FindChildItem(const TMenuItem* parent, const QString& name);
// Creates an item without owner, sets Name, Caption, Hint, Tag and OnClick in
// that order and appends it to parent. Any failure (in practice a Name that is
// not a valid identifier) discards the item and yields false.
bool AddChildItem(TMenuItem* parent, const QString& name, const QString& hint, const QString& caption,
                  int tag, const TMenuItem::TNotifyEvent& onClick);

// The function a menu entry starts: the build stores its func_id as the
// entry's hint, and the main form's click reads it back from there.
inline const QString& FunctionOf(const TMenuItem* entry)
{
    return entry->Hint();
}
