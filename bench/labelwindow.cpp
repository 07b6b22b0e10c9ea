// The yardstick for start-up: the least any program with the sign-in form's
// texts can do, one window with one Chinese label (which loads a CJK font).
#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("使用者代號"));
    window.resize(251, 140);
    window.show();
    return app.exec();
}
