#pragma once
// A screen module: a Qt plugin that gives dynform screens of its own, which
// the menu opens by class name ("T" followed by the function's identifier,
// matched without regard to ASCII letter case) like the screens that come
// with the program.
//
// The module names its classes in its metadata, the JSON file its
// Q_PLUGIN_METADATA names:
//     { "classes": ["TORDERS"], "version": "1.0" }
// dynform reads that of every module at start-up without loading any, and
// loads a module the first time one of its screens is opened. The interface's
// version is part of its identifier: a module built for another version is
// refused, never loaded.
//
// A module, whole:
//     class OrdersModule : public QObject, public dynform::ScreenModule {
//         Q_OBJECT
//         Q_PLUGIN_METADATA(IID DYNFORM_SCREEN_MODULE_IID FILE "orders.json")
//         Q_INTERFACES(dynform::ScreenModule)
//     public:
//         QWidget* CreateScreen(const QString& className, dynform::ScreenContext& context) override;
//     };
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtPlugin>

class QWidget;

namespace dynform {

// What a screen is given by the launch that opens it. It lives as long as
// the screen does.
class ScreenContext {
public:
    virtual ~ScreenContext() = default;

    // The signed-in person, as the sign-in yields the name (upper case).
    virtual QString User() const = 0;
    // The permission the launch recorded for the screen's function, such as
    // "WRITE" or "READ", read once, as the screen was opened.
    virtual QString Permission() const = 0;
    // The function's identifier, which the program also sets as the screen's
    // hint, and the menu entry's caption, which it sets as the screen's
    // window title once the screen is made. Both are known while the screen
    // is being made.
    virtual QString FunctionId() const = 0;
    virtual QString Caption() const = 0;

    // Runs a statement on the desk's data source, as the person signed in,
    // with values for its "?" markers (bound, never pasted into the text),
    // under the program's own deadlines, and yields its rows, each the texts
    // of its columns in order (none for a statement that returns no rows).
    // Throws EDataError (<dynform/dataerror.h>: the driver's words, its
    // SQLSTATE and what kind of failure it is) when the data source fails.
    virtual QList<QStringList> Run(const QString& sql, const QVariantList& values = {}) = 0;

    // Records an event of the screen's own work in the trail (a row saved, a
    // report printed), under the signed-in person and the screen's function,
    // beside the program's own events: detail says what happened, in the
    // screen's words, at most 200 characters (the rest is cut off). Yields
    // whether it was recorded; a trail that cannot be written never stops
    // the screen's work.
    virtual bool Record(const QString& detail) = 0;
};

class ScreenModule {
public:
    virtual ~ScreenModule() = default;

    // Makes the screen registered under className, one of the classes of the
    // module's metadata: a window the program then captions, shows and frees
    // when it closes. When it throws (or yields none), no screen opens: the
    // person is told the screen cannot be found, the reason goes to the
    // program's error output.
    virtual QWidget* CreateScreen(const QString& className, ScreenContext& context) = 0;
};

} // namespace dynform

#define DYNFORM_SCREEN_MODULE_IID "org.dynform.ScreenModule/2"
Q_DECLARE_INTERFACE(dynform::ScreenModule, DYNFORM_SCREEN_MODULE_IID)
