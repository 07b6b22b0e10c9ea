#include "Unit3.h"

#include "classregistry.h"
#include "screens.h"
#include "ui_Unit3.h"

namespace {
// Entered by name before the application starts, so the menu can open it
// without knowing its type; removed again when the program ends.
const TClassRegistration registration(FormClassOf<TFNEW>(QString::fromUtf16(kFNEWClassName)));
} // namespace

TFNEW::TFNEW(TComponent* owner) : TForm(owner), ui(std::make_unique<Ui::TFNEW>())
{
    ui->setupUi(this);
    ApplyStoredLayout();
    FNEW = ui->FNEW;
    OnClose = [this](TForm* sender, TCloseAction& action) { FormClose(sender, action); };
}

TFNEW::~TFNEW() = default;

void TFNEW::FormClose(TObject*, TCloseAction& action)
{
    action = TCloseAction::caFree;
}
