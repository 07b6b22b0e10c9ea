#pragma once
// Driving the sign-in form as a user would. Header only: just the suites
// linked with the units include it.
#include "Menu_.h"
#include "application.h"
#include "login_.h"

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
// `inside` ran.
inline bool SignIn(const std::function<void()>& inside)
{
    bool ran = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!Form1 || !Form1->Modal() || QApplication::activeModalWidget())
            return;
        poll.stop();
        inside();
        ran = true;
        Form1->Close();
    });
    poll.start(5);
    QTest::mouseClick(Form2->BOK, Qt::LeftButton);
    return ran;
}
