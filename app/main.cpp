// The program entry. The screens registered themselves before main ran; the
// sign-in form is the first form created, and so the main form: the program
// runs until it closes.
#include "application.h"
#include "login_.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication qtApplication(argc, argv);
    {
        TApplication application;
        Application->Initialize();
        Form2 = Application->CreateForm<TForm2>();
        Application->Run();
    } // the remaining forms go with the application object
    return 0;
}
