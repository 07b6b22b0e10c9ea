/*
 * Links a component to its owner on construction; destruction deletes what it owns, then takes it
 * off its own owner's list.
 */
#include "component.h"

#include <algorithm>

TComponent::TComponent(TComponent* owner) : m_owner(owner)
{
    if (m_owner)
        m_owner->m_components.push_back(this);
}

TComponent::~TComponent()
{
    DestroyComponents();
    if (m_owner) {
        auto& siblings = m_owner->m_components;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TComponent::DestroyComponents()
{
    // The list is read again on each pass, since a destructor may delete siblings too.
    while (!m_components.empty()) {
        TComponent* last = m_components.back();
        delete last; // its destructor removes it from m_components
    }
}
