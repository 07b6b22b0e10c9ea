#pragma once
// The screen of the function PVIEW: its write button is usable only when the
// permission recorded for this launch is exactly "WRITE".
#include "form.h"

#include <memory>

namespace Ui {
class TPVIEW;
}
class QLabel;
class QPushButton;

class TPVIEW : public TForm {
    Q_OBJECT
public:
    explicit TPVIEW(TComponent* owner);
    ~TPVIEW() override;

    void FormCreate(TObject* sender);
    void FormClose(TObject* sender, TCloseAction& action);

    QLabel* Label1;
    QPushButton* Button1;
    QPushButton* Button2;

private:
    std::unique_ptr<Ui::TPVIEW> ui;
};
