#pragma once
// Screens from screen modules (<dynform/screenmodule.h>), the two sample
// screens among them: each class a module names is entered in the registry
// of screen classes, and opening one asks its module for the screen. A
// module's screen that is a form of this program is opened as it is; any
// other window is hosted in a form of its own, TModuleScreen, which the
// factory captions and which frees itself when closed.
#include "form.h"

#include <QStringList>

class ModuleDirectory;

class TModuleScreen : public TForm {
    Q_OBJECT
public:
    // Takes screen as its content, with its title and size.
    TModuleScreen(TComponent* owner, QWidget* screen);

    void FormClose(TObject* sender, TCloseAction& action);
};

// Registers the screen classes of the built-in modules and of the modules in
// places (ModuleDirectory::TrustedPlaces() for the program), in place of
// those registered before. The built-in ones are registered before main runs.
void UseScreenModules(const QStringList& places);
// The modules in use.
ModuleDirectory& ScreenModules();
