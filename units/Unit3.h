#pragma once
// The screen of the function FNEW: a placeholder for a new-file function.
#include "form.h"

#include <memory>

namespace Ui {
class TFNEW;
}
class QLabel;

class TFNEW : public TForm {
    Q_OBJECT
public:
    explicit TFNEW(TComponent* owner);
    ~TFNEW() override;

    void FormClose(TObject* sender, TCloseAction& action);

    QLabel* FNEW;

private:
    std::unique_ptr<Ui::TFNEW> ui;
};
