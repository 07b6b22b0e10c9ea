#include "Unit3.h"

#include "classregistry.h"
#include "screens.h"

namespace {
// Entered by name before the application starts, so the menu can open it
// without knowing its type; removed again when the program ends.
const TClassRegistration registration(FormClassOf<TFNEW>(QString::fromUtf16(kFNEWClassName)));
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
