// dynform-admin: the administrator's command-line tool. It links no widgets:
// which screens exist it reads from the units' list of them (screens.h).
#include "cli.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    return RunAdmin(app.arguments());
}
