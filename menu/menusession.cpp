#include "menusession.h"

MenuSession::MenuSession(TDataSession& data, const QString& connectionString)
    : m_data(data),
      m_connectionString(connectionString),
      m_qmenu(std::make_unique<TQuery>(connectionString, &data)),
      m_adoQuery1(std::make_unique<TQuery>(connectionString, &data))
{
}

MenuSession::~MenuSession() = default;

MenuSession::Reading::Reading(MenuSession& menus) : m_snapshot(menus.m_data), m_menus(menus)
{
    if (m_menus.m_readings++ == 0)
        m_menus.m_names.emplace(*m_menus.m_adoQuery1);
}

MenuSession::Reading::~Reading()
{
    if (--m_menus.m_readings != 0)
        return;
    if (m_menus.m_leaveToProcessEnd)
        m_menus.m_leaveToProcessEnd(std::move(*m_menus.m_names));
    m_menus.m_names.reset();
}

void MenuSession::OpenStoredLookup()
{
    OpenMenuRows(*m_qmenu, QStringLiteral("JOHN"));
}

MenuBuilder::Hooks MenuSession::withLookup(MenuBuilder::Hooks hooks)
{
    if (!hooks.lookupTreeName)
        hooks.lookupTreeName = [this](const QString& treeId) { return LookupTreeName(treeId); };
    return hooks;
}

namespace {
// The lost connection that cut a build short before it showed anything.
std::exception_ptr lostConnection(const BuildOutcome& outcome)
{
    return outcome.MayReadAgain() ? outcome.failure : nullptr;
}

std::exception_ptr lostConnection(const std::vector<MenuSession::UserMenu>& menus)
{
    for (const MenuSession::UserMenu& menu : menus)
        if (const std::exception_ptr lost = lostConnection(menu.outcome))
            return lost;
    return nullptr;
}

void markReadAgain(BuildOutcome& outcome)
{
    outcome.readAgain = true;
}

void markReadAgain(std::vector<MenuSession::UserMenu>& menus)
{
    for (MenuSession::UserMenu& menu : menus)
        menu.outcome.readAgain = true;
}
} // namespace

// A build keeps its failure in its outcome, so the reading is read again
// here: the failure is thrown for TDataSession::Retrying, which reads once
// more, whole, in a new snapshot, as RetryPolicy allows. The outcome of the
// last run the policy allows is kept as it is. Inside a snapshot of the
// caller's the failure travels to it, whose own Retrying reads everything
// again, since no part of a reading may come from another version of the
// tables.
template <class Build>
auto MenuSession::readAgainWhenLost(Build build)
{
    const bool outermost = !m_data.InSnapshot();
    int run = 0;
    return m_data.Retrying([&] {
        auto built = build();
        if (++run > 1)
            markReadAgain(built);
        if (const std::exception_ptr lost = lostConnection(built); lost && (!outermost || run < RetryPolicy::kRuns))
            std::rethrow_exception(lost);
        return built;
    });
}

BuildOutcome MenuSession::BuildMenu(TMenuItem* root, const QString& user, MenuBuilder::Hooks hooks)
{
    const MenuBuilder builder(withLookup(std::move(hooks)));
    return readAgainWhenLost([&] {
        const Reading reading(*this);
        return MenuBuilder(builder).BuildMenu(root, *m_qmenu, user);
    });
}

std::vector<MenuSession::UserMenu> MenuSession::BuildMenus(const QStringList& users, MenuBuilder::Hooks hooks)
{
    const MenuBuilder builder(withLookup(std::move(hooks)));
    return readAgainWhenLost([&] {
        const Reading reading(*this);
        QHash<QString, QList<MenuRow>> rows;
        if (users.size() == 1)
            rows.insert(users.first(), ReadMenuRows(users.first()));
        else if (!users.isEmpty()) {
            rows = ReadMenuRowsOfAllUsers();
            // Many menus ask for most directories' captions: one statement for
            // them all rather than the lookups one by one a single menu starts with.
            m_names->ReadWhole();
        }
        MenuBuilder build(builder);
        std::vector<UserMenu> menus;
        menus.reserve(users.size());
        for (const QString& user : users) {
            UserMenu& menu = menus.emplace_back();
            menu.user = user;
            menu.rows = rows.value(user);
            menu.outcome = build.BuildRows(menu.root.get(), menu.rows);
        }
        return menus;
    });
}

QList<MenuRow> MenuSession::ReadMenuRows(const QString& user)
{
    const Reading reading(*this);
    OpenMenuRows(*m_qmenu, user);
    MenuRowCursor cursor(*m_qmenu);
    QList<MenuRow> rows;
    rows.reserve(cursor.Count());
    while (!cursor.AtEnd())
        rows << cursor.Next();
    m_qmenu->Close();
    return rows;
}

QHash<QString, QList<MenuRow>> MenuSession::ReadMenuRowsOfAllUsers()
{
    const Reading reading(*this);
    OpenMenuRowsOfAllUsers(*m_qmenu);
    MenuRowCursor cursor(*m_qmenu);
    QHash<QString, QList<MenuRow>> rows;
    QString user;
    while (!cursor.AtEnd()) {
        MenuRow row = cursor.Next(&user);
        rows[user] << std::move(row);
    }
    m_qmenu->Close();
    return rows;
}

QString MenuSession::LookupTreeName(const QString& treeId)
{
    const Reading reading(*this);
    return m_names->Lookup(treeId);
}

bool MenuSession::ReadPermission(const QString& user, const QString& funcId, QString& permission)
{
    return ::ReadPermission(*m_adoQuery1, user, funcId, permission);
}

QString MenuSession::PermissionSql()
{
    return TablesSql(kPermissionSql, *m_adoQuery1);
}
