#pragma once
// A menu item as plain data: no widgets here. The tree can be built, searched
// and tested without a display; TMainMenu mirrors it into a QMenuBar.
#include "object.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class TMenuItem;

// A caption that is exactly this is drawn as a separator line, not clickable.
inline constexpr char16_t kLineCaption[] = u"-";

// Told about every change below the root it watches, so a view can follow.
class TMenuObserver {
public:
    enum class Change { Properties, ChildAdded, ChildrenCleared, Destroyed };
    virtual ~TMenuObserver() = default;
    virtual void MenuChanged(TMenuItem* item, Change change) = 0;
};

class TMenuItem : public TObject {
public:
    using TNotifyEvent = std::function<void(TObject* sender)>;

    TMenuItem() = default;
    ~TMenuItem() override;
    TMenuItem(const TMenuItem&) = delete;
    TMenuItem& operator=(const TMenuItem&) = delete;

    const QString& Name() const { return m_name; }
    // Throws Exception unless the name is empty or a valid identifier.
    void SetName(const QString& name);
    const QString& Caption() const { return m_caption; }
    void SetCaption(const QString& caption);
    // A caption as it is shown and read: "&" marks the next character as the
    // accelerator and is not shown itself; "&&" shows one "&".
    static QString StripHotkey(const QString& caption);
    const QString& Hint() const { return m_hint; }
    void SetHint(const QString& hint);
    int Tag() const { return m_tag; }
    void SetTag(int tag);
    const TNotifyEvent& OnClick() const { return m_onClick; }
    void SetOnClick(TNotifyEvent handler);

    TMenuItem* Parent() const { return m_parent; }
    int Count() const { return static_cast<int>(m_children.size()); }
    TMenuItem* Items(int index) const { return m_children.at(index).get(); }
    int IndexOf(const TMenuItem* child) const;
    // Appends an item that has no parent yet and takes ownership of it.
    void Add(TMenuItem* item);
    // Destroys every child (and so the whole subtree).
    void Clear();
    // Runs the click action, if there is one.
    void Click();
    // The first child, in child order, whose Name equals name exactly.
    // Backed by an index, so a directory of thousands of children costs no scan.
    TMenuItem* Find(const QString& name) const;

    // The observer is set on a root; changes anywhere below it reach it.
    void SetObserver(TMenuObserver* observer) { m_observer = observer; }

    // Whether the caption makes this item a separator line.
    bool IsLine() const { return IsLineCaption(m_caption); }
    static bool IsLineCaption(QStringView caption) { return caption == QStringView(kLineCaption); }

    // A Name: a letter (A-Z, a-z) or "_" first, then letters, digits and "_".
    static bool IsValidIdent(const QString& name);

private:
    void Notify(TMenuObserver::Change change);
    void ForgetIndex() { m_indexValid = false; m_index.clear(); }

    QString m_name;
    QString m_caption;
    QString m_hint;
    int m_tag = 0;
    TNotifyEvent m_onClick;
    TMenuItem* m_parent = nullptr;
    TMenuObserver* m_observer = nullptr;
    std::vector<std::unique_ptr<TMenuItem>> m_children;
    mutable QHash<QString, TMenuItem*> m_index;
    mutable bool m_indexValid = false;
};
