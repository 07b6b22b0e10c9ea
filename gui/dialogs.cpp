#include "dialogs.h"

#include "application.h"
#include "datasession.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace {
// Qt places a dialog without a parent by guessing the frame from other
// windows, and guesses a generous one when no window manager reports any:
// the box then sits off the centre. This box centres itself once its size is
// known, frame included where there is one.
class CentredBox : public QMessageBox {
protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        QScreen* screen = QGuiApplication::primaryScreen();
        if (QWidget* active = QApplication::activeWindow())
            screen = active->screen();
        if (!screen)
            return;
        const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        const QSize outer = size().grownBy(frame);
        const QRect area = screen->availableGeometry();
        // move() places the frame's corner, or the window's where no frame is known.
        move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
    }
};

void runBox(QMessageBox::Icon icon, const QString& text)
{
    CentredBox box;
    box.setWindowTitle(Application ? Application->Title()
                                   : ApplicationTitleFor(QCoreApplication::applicationFilePath()));
    box.setIcon(icon);
    // Texts built from table rows must never be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.setWindowModality(Qt::ApplicationModal);
    TDataSession::BeforeWaitingForUser();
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
