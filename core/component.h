#pragma once
#include "object.h"

#include <vector>

// Ownership as the forms need it: an owner destroys what it owns when it goes,
// and a component that goes first leaves its owner's list. This is not Qt's
// parent/child relation: a form is a window of its own, a widget without a
// Qt parent (one with a parent is drawn inside it unless flagged a window),
// whoever owns it.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner = nullptr);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return m_owner; }
    int ComponentCount() const { return static_cast<int>(m_components.size()); }
    TComponent* Components(int index) const { return m_components.at(index); }
    // Destroys every owned component now, newest first.
    void DestroyComponents();

private:
    TComponent* m_owner = nullptr;
    std::vector<TComponent*> m_components;
};
