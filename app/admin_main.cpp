// dynform-admin: the administrator's command-line tool. The screens are
// linked in, so GetClass sees the same registry as the application; no widget
// is ever created.
#include "cli.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    return RunAdmin(app.arguments());
}
