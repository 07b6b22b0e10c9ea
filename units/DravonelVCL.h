#pragma once
// Routines of a general nature: the menu-level routines (from the widget-free
// menu library) and the factory that creates a screen by class name.
#include "levels.h"
#include "menutree.h"

#include "launch.h"

#include <QString>

class TForm;
struct TFormClass;

// Creates the screen registered under className through the application
// object (which owns it; its OnCreate runs now), sets its tag (when not 0),
// caption and hint (when not empty) and yields it, not shown. Any failure
// shows "找不到此功能畫面" and yields nullptr. A screen made by class name
// alone is made for the sign-in as it stands (SignInLaunch, Menu_.h).
TForm* CreateFunctionForm(const QString& className, const QString& caption, const QString& hintText, int tag);
// The same for a class already found (GetClass), so that a launch that had to
// know whether its screen exists searches the registry once (none is a class
// not found), made for launch: what the screen is told of it while it is
// being made.
TForm* CreateFunctionForm(const TFormClass* screenClass, const QString& caption, const QString& hintText, int tag,
                          const TLaunch& launch);
