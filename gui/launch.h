#pragma once
// One launch of a function, as it travels from the main form's click to the
// screen it opens: what the screen is told of it (a module's ScreenContext)
// and the desk it was made under. A screen outlives its main form, so the
// desk is held weakly: once the form has closed, the screen reads and
// records nothing more under that sign-in.
#include <QString>
#include <memory>

class SignedInDesk;

struct TLaunch {
    QString funcId;
    QString caption;    // the menu entry's
    QString permission; // as the right check read it, for this launch
    QString user;       // as signed in
    std::weak_ptr<SignedInDesk> desk;
};
