/*
 * Shows modal message boxes that block the caller until dismissed; both entry points share one
 * helper and differ only in the icon.
 */
#include "dialogs.h"

#include "application.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {
void runBox(QMessageBox::Icon icon, const QString& text)
{
    QMessageBox box;
    // Without an Application object the title comes from the executable's path.
    box.setWindowTitle(Application ? Application->Title()
                                   : ApplicationTitleFor(QCoreApplication::applicationFilePath()));
    box.setIcon(icon);
    // Texts built from table rows must never be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    // Escape closes the box just as OK does.
    box.setEscapeButton(ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
} // namespace

void ShowMessage(const QString& text)
{
    runBox(QMessageBox::NoIcon, text);
}

void ShowErrorReport(const QString& text)
{
    runBox(QMessageBox::Critical, text);
}
