// dynform-admin: the administrator's command-line tool. It links no widgets:
// which screens exist it reads from the list of them (menu/screens.h).
#include "cli.h"
#include "embeddedsource.h"
#include "exceptions.h"
#include "version.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    if (AnswerVersion(argc, argv, "dynform-admin"))
        return 0;
    QCoreApplication app(argc, argv);
    EmbeddedSource::WithoutMemoryStatistics(); // diff reads two versions at once
    // The same data source as the application: the user's own menu1, or else
    // the embedded one, set up by the same code as the application's first
    // run. An administrator may well give the first password before anyone
    // has started the application, and the data source says where passwords
    // are kept.
    try {
        EmbeddedSource::UseDefault();
    } catch (const Exception& e) {
        std::fprintf(stderr, "dynform-admin: %s\n", qPrintable(e.Message()));
        return 2;
    }
    return RunAdmin(app.arguments());
}
