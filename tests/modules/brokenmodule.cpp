// A module whose metadata names its class as a text, not a list.
#include <dynform/screenmodule.h>

#include <QWidget>

class BrokenModule : public QObject, public dynform::ScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "broken.json")
    Q_INTERFACES(dynform::ScreenModule)
public:
    QWidget* CreateScreen(const QString&, dynform::ScreenContext&) override { return new QWidget; }
};

#include "brokenmodule.moc"
