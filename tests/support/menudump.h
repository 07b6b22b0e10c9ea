#pragma once
// Compact text pictures of a menu, for comparing whole trees in one line:
//   Name=Caption*[Hint]{children}   (* marks an entry that starts something)
#include <QString>

class QAction;
class QMenuBar;
class TMenuItem;

QString DumpMenuTree(const TMenuItem* root);
// The drawn menu bar as assistive technology reads it: the shown caption
// ("&" marks taken out), Caption{children} for submenus, "-" for separators.
QString DumpMenuBar(const QMenuBar* bar);
// The same projection of the item tree, to compare with DumpMenuBar.
QString DrawnShapeOf(const TMenuItem* root);
// The item whose Name is name, anywhere below root, or nullptr.
TMenuItem* FindItemByName(TMenuItem* root, const QString& name);
// Presses a menu entry as a user does, and lets the click it queued run.
void PressEntry(QAction* action);
