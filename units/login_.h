#pragma once
// The sign-in form: takes the user's name and password, and for a user whose
// password verifies builds a fresh main form and shows it modally.
#include "form.h"

#include <memory>

namespace Ui {
class TForm2;
}
class QLabel;
class QLineEdit;
class QPushButton;

class TForm2 : public TForm {
    Q_OBJECT
public:
    explicit TForm2(TComponent* owner);
    ~TForm2() override;

    void BOKClick(QObject* sender);
    void BEXITClick(QObject* sender);

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLineEdit* UserName;
    QLineEdit* Password;
    QPushButton* BOK;
    QPushButton* BEXIT;

private:
    std::unique_ptr<Ui::TForm2> ui;
};

extern TForm2* Form2;
