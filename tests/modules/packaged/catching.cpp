// A module that sends a statement the data source refuses and catches the
// failure by the type the development package names: the program's own
// EDataError, with its SQLSTATE and kind, reaches code built apart from it.
#include <dynform/dataerror.h>
#include <dynform/screenmodule.h>

#include <QLabel>

class CatchingModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "catching.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString&, dynform::ScreenContext& context) override
    {
        QString caught = QStringLiteral("nothing");
        try {
            context.Run(QStringLiteral("select tree_id from no_such_table where tree_id = ?"), {QStringLiteral("F")});
        } catch (const EDataError& failure) {
            const bool refused = failure.What() == EDataError::Kind::Refused && !failure.ConnectionLost();
            caught = QStringLiteral("EDataError ") + failure.SqlState() +
                     (refused ? QStringLiteral(" refused") : QStringLiteral(" of another kind"));
        } catch (const Exception& failure) {
            caught = QStringLiteral("Exception only: ") + failure.Message();
        }
        auto* screen = new QLabel(caught);
        screen->setObjectName(QStringLiteral("Caught"));
        return screen;
    }
};

#include "catching.moc"
