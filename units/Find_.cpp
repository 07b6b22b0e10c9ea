#include "Find_.h"
#include "menutree.h"

#include "application.h"
#include "ui_Find_.h"

#include <QKeyEvent>
#include <QPointer>

namespace {
const QString kUsualMark = QStringLiteral("★ ");
const QString kUsualWord = QStringLiteral("常用 ");
} // namespace

TFoundEntries::TFoundEntries(TMenuItem* root, QStringList usual, QObject* parent)
    : QAbstractListModel(parent), m_finder(root), m_usual(std::move(usual))
{
    // Made once: the usual functions do not change while the dialog is
    // open, and every erased text comes back to this order.
    if (!m_usual.isEmpty())
        m_usualOrder = m_finder.UsualFirst(m_usual, m_usualCount);
}

void TFoundEntries::SetText(const QString& text)
{
    beginResetModel();
    m_usualRows = 0;
    if (text.trimmed().isEmpty() && !m_usual.isEmpty()) {
        m_rows = m_usualOrder;
        m_usualRows = m_usualCount;
    } else {
        m_rows = m_finder.Find(text);
    }
    endResetModel();
}

bool TFoundEntries::IsUsual(const QModelIndex& index) const
{
    return index.isValid() && index.row() < m_usualRows;
}

TMenuItem* TFoundEntries::EntryAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()))
        return nullptr;
    return m_finder.Entry(m_rows[index.row()]);
}

int TFoundEntries::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant TFoundEntries::data(const QModelIndex& index, int role) const
{
    const TMenuItem* item = EntryAt(index);
    if (!item)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return IsUsual(index) ? kUsualMark + MenuFinder::PathOf(item) : MenuFinder::PathOf(item);
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        // Assistive technology reads a greyed row as any other (Qt's list
        // tells it only that the row cannot be selected), so it is said here.
        if (IsUsual(index))
            return kUsualWord + FunctionOf(item);
        return MenuFinder::Starts(item) ? FunctionOf(item) : QStringLiteral("無法開啟 ") + FunctionOf(item);
    default:
        return {};
    }
}

Qt::ItemFlags TFoundEntries::flags(const QModelIndex& index) const
{
    const TMenuItem* item = EntryAt(index);
    // An entry that starts nothing is shown, greyed, and cannot be chosen.
    if (item && MenuFinder::Starts(item))
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    return Qt::ItemNeverHasChildren;
}

TFindForm::TFindForm(TMenuItem* root, QWidget* parent, QStringList usual)
    : QDialog(parent), ui(std::make_unique<Ui::TFindForm>())
{
    ui->setupUi(this);
    m_entries = new TFoundEntries(root, std::move(usual), this);
    ui->FoundList->setModel(m_entries);
    // The arrows in the text move through the list, so typing and choosing
    // need no trip to the list and back.
    ui->FindText->installEventFilter(this);

    connect(ui->FindText, &QLineEdit::textChanged, this,
            [this] { Application->Dispatch([this] { FindTextChange(); }); });
    connect(ui->BOPEN, &QPushButton::clicked, this, [this] { Application->Dispatch([this] { BOPENClick(); }); });
    connect(ui->BCLOSE, &QPushButton::clicked, this, &QDialog::reject);
    // Enter reaches the default button, from the text and from the list alike;
    // only the double click needs its own way in.
    connect(ui->FoundList, &QAbstractItemView::doubleClicked, this,
            [this] { Application->Dispatch([this] { BOPENClick(); }); });
    connect(ui->FoundList->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { updateButtons(); });
    FindTextChange();
}

TFindForm::~TFindForm() = default;

void TFindForm::Open()
{
    show();
    raise();
    activateWindow();
    ui->FindText->setFocus();
    ui->FindText->selectAll();
}

void TFindForm::FindTextChange()
{
    m_entries->SetText(ui->FindText->text());
    const int found = m_entries->rowCount();
    ui->CountLabel->setText(found ? QStringLiteral("共 %1 項").arg(found) : QStringLiteral("沒有符合的功能"));
    // The first entry that can be started is ready for Enter.
    for (int row = 0; row < found; ++row) {
        const QModelIndex index = m_entries->index(row);
        if (m_entries->flags(index) & Qt::ItemIsEnabled) {
            ui->FoundList->setCurrentIndex(index);
            break;
        }
    }
    updateButtons();
}

void TFindForm::BOPENClick()
{
    TMenuItem* item = m_entries->EntryAt(ui->FoundList->currentIndex());
    if (!item || !MenuFinder::Starts(item))
        return;
    accept();
    // The same click as the menu's, run from the event loop as the menu runs
    // it: a screen reader's press returns before the click's message box.
    // Should this dialog go first (the menu rebuilt), the click goes with it.
    QMetaObject::invokeMethod(
        this, [item] { Application->Dispatch([item] { item->Click(); }); }, Qt::QueuedConnection);
}

bool TFindForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->FindText && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            QCoreApplication::sendEvent(ui->FoundList, event);
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFindForm::updateButtons()
{
    const TMenuItem* item = m_entries->EntryAt(ui->FoundList->currentIndex());
    ui->BOPEN->setEnabled(item && MenuFinder::Starts(item));
}
