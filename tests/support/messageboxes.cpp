/*
 * Looks through the top-level windows every 5 ms, records each visible message box once and
 * answers it with a key. The timer also fires inside a box's own event loop, so a test can call
 * code that blocks on one.
 */
#include "messageboxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QtTest>

MessageBoxRecorder::MessageBoxRecorder()
{
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxRecorder::poll);
    m_timer.start(5);
}

QStringList MessageBoxRecorder::Texts() const
{
    QStringList texts;
    for (const SeenBox& box : boxes)
        texts << box.text;
    return texts;
}

void MessageBoxRecorder::poll()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || m_seen.contains(box))
            continue;
        m_seen.insert(box);
        // A later box may get the same address; left in the set, it would pass for one already
        // answered.
        connect(box, &QObject::destroyed, this, [this, box] { m_seen.remove(box); });
        boxes << SeenBox{box->windowTitle(), box->text(), box->icon(), int(box->buttons().size())};
        if (whileUp)
            whileUp(box);
        QTest::keyClick(box, Qt::Key(answerKey));
    }
}
