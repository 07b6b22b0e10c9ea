// A module that names the class of a screen built into the program beside
// one of its own: the program and the tool refuse it whole.
#include <dynform/screenmodule.h>

#include <QWidget>

class ClashModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "clash.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString&, dynform::ScreenContext&) override { return new QWidget; }
};

#include "clashmodule.moc"
