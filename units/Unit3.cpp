#include "Unit3.h"

#include "application.h"

#include <dynform/screenmodule.h>

namespace {
// The screen's module, linked into the program (ModuleScreen_.cpp imports
// it): its metadata names the class, and the registry finds it by that name.
class TFNEWModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "Unit3.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString&, dynform::ScreenContext&) override { return new TFNEW(Application); }
};
} // namespace

TFNEW::TFNEW(TComponent* owner) : TForm(owner)
{
    setupUi(this);
    ApplyStoredLayout();
    OnClose = [this](TForm* sender, TCloseAction& action) { FormClose(sender, action); };
}

TFNEW::~TFNEW() = default;

void TFNEW::FormClose(TObject*, TCloseAction& action)
{
    action = TCloseAction::caFree;
}

#include "Unit3.moc"
