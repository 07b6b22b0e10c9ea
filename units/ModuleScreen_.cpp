#include "ModuleScreen_.h"

#include "classregistry.h"
#include "datasession.h"
#include "exceptions.h"
#include "moduledirectory.h"
#include "query.h"
#include "screens.h"
#include "signedindesk.h"

#include <dynform/screenmodule.h>

#include <QPointer>
#include <QVBoxLayout>
#include <QtPlugin>

// The sample screens are modules linked into the program, one for each
// screen the list of built-in screens names.
#define DYNFORM_IMPORT_SCREEN(function) Q_IMPORT_PLUGIN(T##function##Module)
DYNFORM_BUILT_IN_SCREENS(DYNFORM_IMPORT_SCREEN)
#undef DYNFORM_IMPORT_SCREEN

namespace {

// What a launch gives the screen it opens; a child of the screen, so that it
// lives as long as the screen does. The desk the launch was made under is
// held weakly: a screen that outlives its main form records and reads
// nothing more under that sign-in.
class LaunchContext : public QObject, public dynform::ScreenContext {
public:
    explicit LaunchContext(const TLaunch& launch) : m_launch(launch), m_underDesk(!launch.desk.expired()) {}

    void SetForm(TForm* form) { setParent(form); }

    QString User() const override { return m_launch.user; }
    QString Permission() const override { return m_launch.permission; }
    QString FunctionId() const override { return m_launch.funcId; }
    QString Caption() const override { return m_launch.caption; }

    bool Record(const QString& detail) override
    {
        const std::shared_ptr<SignedInDesk> desk = m_launch.desk.lock();
        return desk && desk->SignedIn() && desk->Trail().RecordScreenEvent(FunctionId(), detail);
    }

    QList<QStringList> Run(const QString& sql, const QVariantList& values) override
    {
        const std::shared_ptr<SignedInDesk> desk = m_launch.desk.lock();
        if (m_underDesk && !(desk && desk->SignedIn()))
            throw EDataError(QStringLiteral("開啟此畫面的登入已結束,畫面無法再讀取資料,請重新登入後再開啟。"));
        // A screen opened by class name with nobody signed in through a main
        // form reads the desks' source as the program's own session does.
        TQuery query(desk ? desk->ConnectionString() : DataSourceConnection(), desk ? &desk->Data() : nullptr);
        // A module's statement may write: it is never run a second time.
        query.SetRepeat(RetryPolicy::Repeat::Never);
        query.SetSQL(sql);
        query.SetParameters(values);
        query.Open();
        QList<QStringList> rows;
        rows.reserve(query.RecordCount());
        for (query.First(); !query.Eof(); query.Next()) {
            QStringList row;
            for (const QString& field : query.FieldNames())
                row << query.FieldByName(field).AsString();
            rows << row;
        }
        return rows;
    }

private:
    TLaunch m_launch;
    bool m_underDesk; // made for a signed-in desk, which may since have gone
};

std::unique_ptr<ModuleDirectory> directory;
std::vector<TFormClass> registered;

// The screen className from its module, as the registry constructs a class.
// A failure says why on the error output, then travels to the factory, which
// tells the person the screen cannot be found.
TForm* construct(const QString& className, TComponent* owner, const TLaunch& launch)
{
    try {
        auto context = std::make_unique<LaunchContext>(launch);
        QWidget* screen = directory->Provider(className).CreateScreen(className, *context);
        if (!screen)
            throw Exception(QStringLiteral("it made no screen"));
        auto* form = dynamic_cast<TForm*>(screen);
        if (!form)
            form = new TModuleScreen(owner, screen);
        context.release()->SetForm(form);
        return form;
    } catch (const std::exception& e) {
        ModuleDirectory::Tell(QStringLiteral("the screen %1 cannot be opened: %2")
                                  .arg(className, QString::fromLocal8Bit(e.what())));
        throw;
    } catch (...) {
        ModuleDirectory::Tell(QStringLiteral("the screen %1 cannot be opened: its module threw something that is no "
                                             "exception").arg(className));
        throw;
    }
}

void unregisterAll()
{
    for (const TFormClass& formClass : registered)
        UnRegisterClass(formClass);
    registered.clear();
}

// The built-in modules' screens are registered as the program starts and
// removed again as it ends, after the message loop.
struct BuiltInScreens {
    BuiltInScreens() { UseScreenModules({}); }
    ~BuiltInScreens()
    {
        unregisterAll();
        directory.reset();
    }
} builtInScreens;

} // namespace

TModuleScreen::TModuleScreen(TComponent* owner, QWidget* screen) : TForm(owner)
{
    const QString title = screen->windowTitle();
    const QSize size = screen->size();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(screen); // a child now, no longer a window of its own
    SetCaption(title);
    resize(size.expandedTo(screen->minimumSizeHint()));
    OnClose = [this](TForm* sender, TCloseAction& action) { FormClose(sender, action); };
}

void TModuleScreen::FormClose(TObject*, TCloseAction& action)
{
    action = TCloseAction::caFree;
}

void UseScreenModules(const QStringList& places)
{
    unregisterAll();
    directory = std::make_unique<ModuleDirectory>(places);
    for (const QString& className : directory->Classes()) {
        registered.push_back({className, TFormClass::Constructor([className](TComponent* owner, const TLaunch& launch) {
                                  return construct(className, owner, launch);
                              })});
        RegisterClass(registered.back());
    }
}

ModuleDirectory& ScreenModules()
{
    return *directory;
}
