// Sets up the embedded data source: dynform-datasource DIR TREE_FILE USERFUNC_FILE
// writes DIR/menu1.db (virtual tables over the two text files) and DIR/odbc.ini
// with the DSN menu1, to be handed to the application through ODBCINI.
#include "embeddedsource.h"
#include "exceptions.h"
#include "version.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    if (AnswerVersion(argc, argv, "dynform-datasource"))
        return 0;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() != 4 || args.at(1).startsWith(u'-')) {
        err << "usage: dynform-datasource DIR TREE_FILE USERFUNC_FILE\n";
        return 2;
    }
    try {
        EmbeddedSource::Create(args.at(1), args.at(2), args.at(3));
    } catch (const Exception& e) {
        err << "dynform-datasource: " << e.Message() << '\n';
        return 1;
    }
    return 0;
}
