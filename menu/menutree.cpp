#include "menutree.h"

#include <memory>

TMenuItem* FindChildItem(const TMenuItem* parent, const QString& name)
{
    return parent ? parent->Find(name) : nullptr;
}

bool AddChildItem(TMenuItem* parent, const QString& name, const QString& hint, const QString& caption,
                  int tag, const TMenuItem::TNotifyEvent& onClick)
{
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
