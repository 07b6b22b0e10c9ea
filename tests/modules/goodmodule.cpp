// A module as an organisation would write one: two screens, one of which
// fails while it is being made.
#include <dynform/screenmodule.h>

#include <QLabel>
#include <QPushButton>
#include <stdexcept>

class GoodModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "good.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString& className, dynform::ScreenContext& context) override
    {
        if (className.compare(QLatin1String("TMODTHROWS"), Qt::CaseInsensitive) == 0)
            throw std::runtime_error("the screen's own failure\x1b[2J"); // and a terminal's control
        auto* screen = new QWidget;
        screen->setWindowTitle(QStringLiteral("MODOK"));
        screen->resize(300, 120);
        // What the launch knows, while the screen is being made.
        auto* who = new QLabel(QStringList{context.User(), context.Permission(), context.FunctionId(), context.Caption()}
                                   .join(u'|'),
                               screen);
        who->setObjectName(QStringLiteral("Who"));
        // The rows of the function's own entry, read through the desk's data source.
        QStringList ids;
        const QString sql = QStringLiteral("select tree_id, tree_name from \"tree.txt\" where func_id = ?");
        for (const QStringList& row : context.Run(sql, {QStringLiteral("MODOK")}))
            ids << row.join(u':');
        auto* rows = new QLabel(ids.join(u','), screen);
        rows->setObjectName(QStringLiteral("Rows"));
        // An event of its own, longer than the trail keeps.
        const bool recorded = context.Record(QStringLiteral("opened by ") + context.User() + u' ' + QString(300, u'x'));
        auto* told = new QLabel(recorded ? QStringLiteral("recorded") : QStringLiteral("not recorded"), screen);
        told->setObjectName(QStringLiteral("Recorded"));
        // Work done later, while the screen is open: a reading and an event,
        // each saying how it went.
        auto* later = new QPushButton(QStringLiteral("Later"), screen);
        later->setObjectName(QStringLiteral("Later"));
        auto* said = new QLabel(screen);
        said->setObjectName(QStringLiteral("LaterSaid"));
        QObject::connect(later, &QPushButton::clicked, screen, [&context, said] {
            QString how;
            try {
                how = QString::number(context.Run(QStringLiteral("select tree_id from \"tree.txt\"")).size()) +
                      QStringLiteral(" rows");
            } catch (const std::exception& failure) {
                how = QString::fromUtf8(failure.what());
            }
            how += context.Record(QStringLiteral("later")) ? QStringLiteral("|recorded") : QStringLiteral("|not recorded");
            said->setText(how);
        });
        return screen;
    }
};

#include "goodmodule.moc"
