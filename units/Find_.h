#pragma once
// The find dialog of the main form: as the user types, it lists the entries of
// their own menu whose caption or function identifier holds the text, each
// with its path, and starts the chosen one exactly as the menu would. The
// search itself is MenuFinder's; this unit only shows it.
#include "menufinder.h"

#include <QAbstractListModel>
#include <QDialog>
#include <memory>

namespace Ui {
class TFindForm;
}

// The matches as list rows: the path as text, greyed when the entry starts
// nothing. Rows are made only for what the view asks, so a hundred thousand
// matches cost one vector of positions.
class TFoundEntries : public QAbstractListModel {
    Q_OBJECT
public:
    // usual: the functions the user starts most, listed first (marked) while
    // nothing is typed.
    explicit TFoundEntries(TMenuItem* root, QStringList usual = {}, QObject* parent = nullptr);
    void SetText(const QString& text);
    // Whether the row is one of the usual functions listed first.
    bool IsUsual(const QModelIndex& index) const;
    TMenuItem* EntryAt(const QModelIndex& index) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    MenuFinder m_finder;
    QStringList m_usual;
    std::vector<int> m_rows; // positions in m_finder, in menu order (the usual ones first when nothing is typed)
    int m_usualRows = 0;
    std::vector<int> m_usualOrder; // the rows with nothing typed, the usual ones first
    int m_usualCount = 0;          // how many of them lead
};

class TFindForm : public QDialog {
    Q_OBJECT
public:
    // root is the main form's menu; it must stay as it is while this lives.
    // usual: the functions the user started most lately, most first.
    TFindForm(TMenuItem* root, QWidget* parent, QStringList usual = {});
    ~TFindForm() override;

    // Shows the dialog (again), with the text ready to be typed over.
    void Open();
    void FindTextChange();
    // Starts the current entry as a click on it in the menu does.
    void BOPENClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateButtons();

    std::unique_ptr<Ui::TFindForm> ui;
    TFoundEntries* m_entries; // a child: it goes after the view that shows it
};
