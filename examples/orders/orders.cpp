// An example screen module: the screen TORDERS lists the rows of a table
// through the desk's data source, and lets only a person whose permission is
// WRITE change them. Built against dynform's development package alone.
#include <dynform/dataerror.h>
#include <dynform/screenmodule.h>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The rows the screen lists: the function tree, which every dynform data
// source has. An organisation's own module would read its own tables.
const QString kRowsSql = QStringLiteral("select tree_id, tree_name, func_id from \"tree.txt\" order by tree_id");

QWidget* ordersScreen(dynform::ScreenContext& context)
{
    auto* screen = new QWidget;
    screen->setWindowTitle(QStringLiteral("ORDERS"));
    screen->resize(480, 320);
    auto* layout = new QVBoxLayout(screen);

    auto* table = new QTableWidget(screen);
    table->setObjectName(QStringLiteral("Rows"));
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({QStringLiteral("tree_id"), QStringLiteral("tree_name"), QStringLiteral("func_id")});
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);

    auto* status = new QLabel(screen);
    status->setObjectName(QStringLiteral("Status"));
    layout->addWidget(status);
    try {
        const QList<QStringList> rows = context.Run(kRowsSql);
        table->setRowCount(int(rows.size()));
        for (int r = 0; r < rows.size(); ++r)
            for (int c = 0; c < rows[r].size() && c < 3; ++c)
                table->setItem(r, c, new QTableWidgetItem(rows[r][c]));
        status->setText(QStringLiteral("%1 筆").arg(rows.size()));
    } catch (const EDataError& failure) {
        // The driver's words, and its SQLSTATE for whoever reads the screen.
        status->setText(failure.Message() + QStringLiteral(" (") + failure.SqlState() + u')');
    }

    // Only WRITE may change rows: the button and the cells follow it.
    const bool mayWrite = context.Permission() == QLatin1String("WRITE");
    auto* save = new QPushButton(QStringLiteral("儲存"), screen);
    save->setObjectName(QStringLiteral("Save"));
    save->setEnabled(mayWrite);
    table->setEditTriggers(mayWrite ? QAbstractItemView::DoubleClicked : QAbstractItemView::NoEditTriggers);
    layout->addWidget(save);
    return screen;
}

} // namespace

class OrdersModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "orders.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString&, dynform::ScreenContext& context) override { return ordersScreen(context); }
};

#include "orders.moc"
