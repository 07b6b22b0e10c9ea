#pragma once
// The screen of the function FNEW: a placeholder for a new-file function.
#include "form.h"
#include "ui_Unit3.h"

class TFNEW : public TForm, public Ui::TFNEW {
    Q_OBJECT
public:
    explicit TFNEW(TComponent* owner);
    ~TFNEW() override;

    void FormClose(TObject* sender, TCloseAction& action);
};
