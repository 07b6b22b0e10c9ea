#pragma once
// Driving the sign-in form as a user would. Header only: just the suites
// linked with the units include it.
#include "Menu_.h"
#include "application.h"
#include "login_.h"
#include "menudump.h"
#include "modalflow.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

// A fresh application with the sign-in form up, as the program starts.
inline bool StartSignIn(std::unique_ptr<TApplication>& app)
{
    app = std::make_unique<TApplication>();
    Application->Initialize();
    Form2 = Application->CreateForm<TForm2>();
    Form2->Show();
    return QTest::qWaitForWindowExposed(Form2);
}

inline void TypeCredentials(const QString& user, const QString& password)
{
    Form2->UserName->clear();
    Form2->Password->clear();
    QTest::keyClicks(Form2->UserName, user);
    QTest::keyClicks(Form2->Password, password);
}

// Presses OK; `inside` runs once the main form is up in its own modal loop
// (message boxes may come first), then the form is closed. Yields whether
// `inside` ran; a main form that never comes, or never closes, ends the
// wait after a minute instead of hanging the test.
inline bool SignIn(const std::function<void()>& inside)
{
    bool ran = false;
    ModalFlow flow;
    flow.Wait(QStringLiteral("the main form, with no message box over it"),
              [] { return Form1 && Form1->Modal() && !QApplication::activeModalWidget(); });
    flow.Do(QStringLiteral("inside the main form"), [&] {
        inside();
        ran = true;
        Form1->Close();
    });
    flow.Start(60'000);
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    return ran && flow.failures.isEmpty();
}

// The drawn entry the user clicks, by its item's Name, in the main form's
// current menu.
inline QAction* MainFormEntry(const QString& name)
{
    return Form1->MainMenu1->ActionFor(FindItemByName(Form1->MainMenu1->Items(), name));
}

// The screens of class T on the screen now.
template <class T>
QList<T*> OpenScreens()
{
    QList<T*> screens;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* screen = qobject_cast<T*>(widget); screen && screen->isVisible())
            screens << screen;
    return screens;
}
