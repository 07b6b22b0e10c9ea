#pragma once
// The screen of the function PVIEW: its write button is usable only when the
// permission recorded for this launch is exactly "WRITE".
#include "form.h"
#include "ui_Unit4.h"

class TPVIEW : public TForm, public Ui::TPVIEW {
    Q_OBJECT
public:
    explicit TPVIEW(TComponent* owner);
    ~TPVIEW() override;

    void FormCreate(TObject* sender);
    void FormClose(TObject* sender, TCloseAction& action);
};
