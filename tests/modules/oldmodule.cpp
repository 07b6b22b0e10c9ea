// A module built for an earlier version of the interface: its identifier
// differs, so the program refuses it without loading it.
#include <QObject>
#include <QWidget>
#include <QtPlugin>

class OldScreenModule {
public:
    virtual ~OldScreenModule() = default;
    virtual QWidget* CreateScreen(const QString& className) = 0;
};
Q_DECLARE_INTERFACE(OldScreenModule, "org.dynform.ScreenModule/1")

class OldModule : public QObject, public OldScreenModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.dynform.ScreenModule/1" FILE "old.json")
    Q_INTERFACES(OldScreenModule)
public:
    QWidget* CreateScreen(const QString&) override { return new QWidget; }
};

#include "oldmodule.moc"
