// The yardstick for start-up: a minimal Qt program that shows one empty window.
#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(251, 140);
    window.show();
    return app.exec();
}
