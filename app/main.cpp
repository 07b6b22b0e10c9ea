// The program entry. The built-in screens registered themselves before main
// ran, and the installed modules' screens join them once the sign-in form
// is up (確定 waits for them); the sign-in form is the first form created,
// and so the main form: the program runs until it closes. With --change-password (the launcher's action), the
// dialog 變更密碼 is that form instead, and the program ends with it.
#include "ChangePassword_.h"
#include "ModuleScreen_.h"
#include "application.h"
#include "desk.h"
#include "embeddedsource.h"
#include "login_.h"
#include "moduledirectory.h"
#include "version.h"

#include <QApplication>
#include <cstring>

int main(int argc, char* argv[])
{
    if (AnswerVersion(argc, argv, "dynform"))
        return 0;
    const bool changePassword = argc == 2 && std::strcmp(argv[1], "--change-password") == 0;
    // Read beside the display's set-up rather than after it, as the first
    // form measures its texts.
    const Desk::TFontConfigurationReader fonts;
    QApplication qtApplication(argc, argv);
    {
        TApplication application;
        Application->Initialize();
        // The screens of the modules an administrator installed join the
        // built-in ones, by their metadata: none is loaded until it is
        // opened. Read once the sign-in form is up; 確定 finishes it first.
        Application->Defer([] { UseScreenModules(ModuleDirectory::TrustedPlaces()); });
        // Without a data source menu1 of the user's own, the embedded one over
        // the tables in the user's data folder (the samples the first time).
        // A failure is reported like any other; the sign-in form still comes.
        Application->Dispatch([] { EmbeddedSource::UseDefault(); });
        if (changePassword)
            Application->CreateForm<TChangePasswordForm>();
        else
            Form2 = Application->CreateForm<TForm2>();
        Application->Run();
    } // the remaining forms go with the application object
    return 0;
}
