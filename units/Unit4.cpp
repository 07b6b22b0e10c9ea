#include "Unit4.h"

#include "Menu_.h"
#include "classregistry.h"
#include "screens.h"

namespace {
const TClassRegistration registration(FormClassOf<TPVIEW>(QString::fromUtf16(kPVIEWClassName)));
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
