// dynform-admin: the administrator's command-line tool. It links no widgets:
// which screens exist it reads from the units' list of them (screens.h).
#include "cli.h"
#include "embeddedsource.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The same data source as the application: the user's own menu1, or the
    // embedded one once the application has set it up (the tool writes none).
    EmbeddedSource::UseExisting();
    return RunAdmin(app.arguments());
}
