#include "Unit4.h"

#include "Menu_.h"
#include "classregistry.h"
#include "screens.h"
#include "ui_Unit4.h"

namespace {
const TClassRegistration registration(FormClassOf<TPVIEW>(QString::fromUtf16(kPVIEWClassName)));
} // namespace

TPVIEW::TPVIEW(TComponent* owner) : TForm(owner), ui(std::make_unique<Ui::TPVIEW>())
{
    ui->setupUi(this);
    ApplyStoredLayout();
    Label1 = ui->Label1;
    Button1 = ui->Button1;
    Button2 = ui->Button2;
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
