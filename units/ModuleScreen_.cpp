#include "ModuleScreen_.h"

#include "DravonelVCL.h"
#include "Menu_.h"
#include "classregistry.h"
#include "datasession.h"
#include "exceptions.h"
#include "moduledirectory.h"
#include "query.h"

#include <dynform/screenmodule.h>

#include <QPointer>
#include <QVBoxLayout>
#include <QtPlugin>

// The sample screens are modules linked into the program.
Q_IMPORT_PLUGIN(TFNEWModule)
Q_IMPORT_PLUGIN(TPVIEWModule)

namespace {

// What a launch gives the screen it opens; a child of the screen, so that it
// lives as long as the screen does.
class LaunchContext : public QObject, public dynform::ScreenContext {
public:
    // The main form that launched the screen keeps its trail; a screen that
    // outlives it records nothing more.
    LaunchContext()
        : m_user(CurrentUser), m_permission(CurrentPermission), m_funcId(LaunchInProgress().hint),
          m_caption(LaunchInProgress().caption), m_launcher(Form1)
    {
    }

    void SetForm(TForm* form) { setParent(form); }

    QString User() const override { return m_user; }
    QString Permission() const override { return m_permission; }
    QString FunctionId() const override { return m_funcId; }
    QString Caption() const override { return m_caption; }

    bool Record(const QString& detail) override
    {
        return m_launcher && m_launcher->RecordScreenEvent(FunctionId(), detail);
    }

    QList<QStringList> Run(const QString& sql, const QVariantList& values) override
    {
        TQuery query(DataSourceConnection());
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
    QString m_user;
    QString m_permission;
    QString m_funcId;
    QString m_caption;
    QPointer<TForm1> m_launcher;
};

std::unique_ptr<ModuleDirectory> directory;
std::vector<TFormClass> registered;

// The screen className from its module, as the registry constructs a class.
// A failure says why on the error output, then travels to the factory, which
// tells the person the screen cannot be found.
TForm* construct(const QString& className, TComponent* owner)
{
    try {
        auto context = std::make_unique<LaunchContext>();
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
        registered.push_back({className, [className](TComponent* owner) { return construct(className, owner); }});
        RegisterClass(registered.back());
    }
}

ModuleDirectory& ScreenModules()
{
    return *directory;
}
