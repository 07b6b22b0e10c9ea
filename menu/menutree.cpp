#include "menutree.h"

#include <memory>

TMenuItem* FindChildItem(const TMenuItem* parent, const QString& name)
{
    return parent ? parent->Find(name) : nullptr;
}

bool AddChildItem(TMenuItem* parent, const QString& name, const QString& hint, const QString& caption,
                  int tag, const TMenuItem::TNotifyEvent& onClick)
{
    // The failure that tables bring about is told apart before an item is
    // made: a menu of many refused names then costs no exception each.
    if (!name.isEmpty() && !TMenuItem::IsValidIdent(name))
        return false;
    try {
        auto item = std::make_unique<TMenuItem>();
        item->SetName(name);
        item->SetCaption(caption);
        item->SetHint(hint);
        item->SetTag(tag);
        item->SetOnClick(onClick);
        parent->Add(item.get());
        item.release(); // the parent owns it now
        return true;
    } catch (...) {
        return false;
    }
}
