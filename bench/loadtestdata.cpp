/*
 * Builds the load test's two tables from plain indexes, so that a desk can work out the menu it
 * should get without reading the files. A user's index is hashed to a start among the 288
 * functions, and a fixed stride from there picks the rights. WriteLoadTables puts the same
 * functions into a directory tree, adds the rights rows and saves both as CSV. The version changes
 * caption and permission texts, not ids or rights.
 */
#include "loadtestdata.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cstdint>

namespace {
constexpr int kTops = 12;          // top-level directories
constexpr int kSubs = 4;           // directories under each
constexpr int kItems = 6;          // entries in each of those
constexpr int kFunctions = kTops * kSubs * kItems;
constexpr int kRightsPerUser = 40; // a user's menu: about 40 entries

std::uint64_t mix(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

QString functionId(int f)
{
    return QStringLiteral("F%1").arg(f, 3, 10, QLatin1Char('0'));
}
} // namespace

QString LoadUserName(int index)
{
    return QStringLiteral("U%1").arg(index + 1, 4, 10, QLatin1Char('0'));
}

std::vector<QString> LoadUserFunctions(int index)
{
    // A stride through the functions from a start of the user's own: distinct,
    // spread over many directories, the same on every run.
    const std::uint64_t h = mix(0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(index) + 1));
    const int start = static_cast<int>(h % kFunctions);
    const int stride = 7; // coprime with kFunctions (288)
    std::vector<QString> functions;
    // The 40 picks span 39 * 7 = 273, less than 288, so none repeats: a start of 280 gives 280,
    // 287, 6, 13 and so on.
    for (int k = 0; k < kRightsPerUser; ++k)
        functions.push_back(functionId((start + k * stride) % kFunctions));
    // The desks' menu check compares sorted lists, so it relies on this order.
    std::sort(functions.begin(), functions.end());
    return functions;
}

QString LoadVersionMark(int version)
{
    return version == 0 ? QStringLiteral("甲") : QStringLiteral("乙");
}

QString LoadPermission(int version)
{
    return QStringLiteral("RW") + LoadVersionMark(version);
}

bool WriteLoadTables(const QString& dir, int users, int version, QString& error)
{
    const QString mark = LoadVersionMark(version);
    QString tree = QStringLiteral("tree_id,tree_name,func_id,seq\n");
    int seq = 0;
    for (int t = 0; t < kTops; ++t) {
        const QString top = QStringLiteral("D%1").arg(t, 2, 10, QLatin1Char('0'));
        tree += QStringLiteral("%1,目錄%2%3,,%4\n").arg(top).arg(t).arg(mark).arg(++seq);
        for (int s = 0; s < kSubs; ++s) {
            const QString sub = QStringLiteral("%1_S%2").arg(top).arg(s);
            tree += QStringLiteral("%1,子目錄%2%3,,%4\n").arg(sub, sub, mark).arg(++seq);
            for (int i = 0; i < kItems; ++i) {
                // Numbers the functions straight through the tree: t = 1, s = 2, i = 3 gives (1 *
                // 4 + 2) * 6 + 3 = 39, so D01_S2_I3 carries F039.
                const int f = (t * kSubs + s) * kItems + i;
                tree += QStringLiteral("%1_I%2,功能%3%4,%3,%5\n").arg(sub).arg(i).arg(functionId(f), mark).arg(++seq);
            }
        }
    }
    QString rights = QStringLiteral("user_id,func_id,permission\n");
    for (int u = 0; u < users; ++u)
        for (const QString& f : LoadUserFunctions(u))
            rights += QStringLiteral("%1,%2,%3\n").arg(LoadUserName(u), f, LoadPermission(version));

    // A file is replaced only by its commit; the first failure ends the loop with error set.
    for (const auto& [name, text] : {std::pair{QStringLiteral("tree.txt"), tree}, std::pair{QStringLiteral("userfunc.txt"), rights}}) {
        QSaveFile file(dir + u'/' + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
            error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
    }
    return true;
}
