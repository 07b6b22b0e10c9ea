#pragma once
// The screens the program can open, as the tool sees them without widgets:
// the built-in ones (screens.h) and the classes of the screen modules in the
// program's trusted places, found by their metadata as the program finds
// them at start-up (none is loaded here).
#include <QStringView>

class ModuleDirectory;

namespace ScreenList {

// The modules in the program's trusted places; refusals are told on the
// error output the first time, as the program tells them.
ModuleDirectory& Modules();
// Whether a screen is registered under className, matched as the registry
// matches names.
bool Provided(QStringView className);

} // namespace ScreenList
