// An example screen module: the screen TORDERS lists the rows of a table
// through the desk's data source, lets only a person whose permission is
// WRITE change them, and records in the trail what it showed and what it
// saved. Built against dynform's development package alone.
#include <dynform/dataerror.h>
#include <dynform/screenmodule.h>

#include <QHeaderView>
#include <QMap>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

namespace {

// The rows the screen lists: the function tree, which every dynform data
// source has. An organisation's own module would read its own tables.
const QString kRowsSql = QStringLiteral("select tree_id, tree_name, func_id from \"tree.txt\" order by tree_id");
const QString kSaveSql = QStringLiteral("update \"tree.txt\" set tree_name = ? where tree_id = ?");
constexpr int kNameColumn = 1;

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
            for (int c = 0; c < rows[r].size() && c < 3; ++c) {
                auto* cell = new QTableWidgetItem(rows[r][c]);
                if (c != kNameColumn)
                    cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
                table->setItem(r, c, cell);
            }
        status->setText(QStringLiteral("%1 筆").arg(rows.size()));
        // Who looked at which rows is part of the record.
        context.Record(QStringLiteral("listed %1 rows").arg(rows.size()));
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
    if (!mayWrite)
        return screen;

    // The names changed since the last save, by tree_id; filled only once
    // the rows are in, so that listing them changes nothing.
    auto changed = std::make_shared<QMap<QString, QString>>();
    QObject::connect(table, &QTableWidget::itemChanged, save, [=](QTableWidgetItem* cell) {
        if (cell->column() != kNameColumn || !table->item(cell->row(), 0))
            return;
        changed->insert(table->item(cell->row(), 0)->text(), cell->text());
    });
    QObject::connect(save, &QPushButton::clicked, screen, [=, &context] {
        int saved = 0;
        try {
            for (auto it = changed->cbegin(); it != changed->cend(); ++it, ++saved)
                context.Run(kSaveSql, {it.value(), it.key()});
        } catch (const EDataError& failure) {
            status->setText(QStringLiteral("儲存失敗: ") + failure.Message() + QStringLiteral(" (") +
                            failure.SqlState() + u')');
        }
        if (saved > 0)
            context.Record(QStringLiteral("saved %1 rows").arg(saved));
        // What was saved is no longer pending; what failed stays to be tried again.
        for (int i = 0; i < saved; ++i)
            changed->erase(changed->begin());
        if (changed->isEmpty())
            status->setText(QStringLiteral("已儲存 %1 筆").arg(saved));
    });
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
