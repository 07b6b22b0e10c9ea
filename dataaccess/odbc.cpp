/*
 * Gathers a handle's diagnostic records into one text plus the first record's state, and hands out
 * the process-wide lock held around connecting and freeing.
 */
#include "odbc.h"

#include <QStringList>
#include <vector>

namespace Odbc {

std::unique_lock<std::recursive_mutex> OneConnectAtATime()
{
    // Built once, on the first call; C++ makes that initialisation thread-safe.
    static std::recursive_mutex connecting;
    return std::unique_lock(connecting);
}

Diagnostics Diagnose(const Handle& handle)
{
    Diagnostics result;
    QStringList lines;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        // With no buffer this asks for the length alone: 40 characters then get 41 units, the last
        // for the terminator.
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(handle.type(), handle.get(), record, state, &native, nullptr, 0, &length)))
            break;
        std::vector<SQLWCHAR> text(size_t(length) + 1);
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(handle.type(), handle.get(), record, state, &native, text.data(),
                                          SQLSMALLINT(text.size()), &length)))
            break;
        if (record == 1)
            result.firstState = FromWide(state, 5);
        // Capped because the reported length can exceed what the buffer holds.
        const QString line = FromWide(text.data(), std::min<qsizetype>(length, qsizetype(text.size()) - 1)).trimmed();
        if (!line.isEmpty() && !lines.contains(line))
            lines << line;
    }
    result.text = lines.isEmpty() ? QStringLiteral("Unknown data access error") : lines.join(u'\n');
    return result;
}

} // namespace Odbc
