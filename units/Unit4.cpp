#include "Unit4.h"

#include "Menu_.h"
#include "application.h"

#include <dynform/screenmodule.h>

namespace {
// The screen's module, linked into the program (ModuleScreen_.cpp imports
// it): its metadata names the class, and the registry finds it by that name.
class TPVIEWModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "Unit4.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString&, dynform::ScreenContext&) override { return new TPVIEW(Application); }
};
} // namespace

TPVIEW::TPVIEW(TComponent* owner) : TForm(owner)
{
    setupUi(this);
    ApplyStoredLayout();
    OnCreate = [this](TForm* sender) { FormCreate(sender); };
    OnClose = [this](TForm* sender, TCloseAction& action) { FormClose(sender, action); };
}

TPVIEW::~TPVIEW() = default;

void TPVIEW::FormCreate(TObject*)
{
    // Read once, now: an open screen does not follow later launches.
    if (CurrentPermission == u"WRITE")
        Button2->setEnabled(true);
}

void TPVIEW::FormClose(TObject*, TCloseAction& action)
{
    action = TCloseAction::caFree;
}

#include "Unit4.moc"
