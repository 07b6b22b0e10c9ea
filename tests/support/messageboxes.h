#pragma once
// Answers every message box that comes up, the way a user would (Enter), and
// records what it said. Real boxes: nothing is stubbed.
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <functional>

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    int buttons;
};

class MessageBoxRecorder : public QObject {
    Q_OBJECT
public:
    MessageBoxRecorder();
    QList<SeenBox> boxes;
    QStringList Texts() const;
    // Runs while the box is up, before it is answered.
    std::function<void(QMessageBox*)> whileUp;
    // How the box is answered.
    int answerKey = Qt::Key_Return;

private:
    void poll();
    QTimer m_timer;
    QSet<QMessageBox*> m_seen;
};
