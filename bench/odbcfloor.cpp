/*
 * Runs SQL statements through the ODBC C API and pulls their results to the client. The
 * constructor opens one environment and one connection; a statement then passes through
 * prepared(), which reuses the handle of a text it has seen before, and execute(), which binds the
 * values and runs it. The executed handle goes to fetchAll(), with one SQLGetData call per value,
 * or to fetchBlocks(), with bound arrays of rows. Both close the cursor when the rows run out,
 * because a cached handle cannot be executed again while its cursor is open.
 */
#include "odbcfloor.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {
// Reads record 1 alone and joins the five-character SQLSTATE, a space and the message. ODBC keeps
// diagnostics per handle, so type and handle must name the one the failing call reported on.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle)
{
    SQLCHAR state[6] = {};
    SQLCHAR text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &length)))
        return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
    return "unknown ODBC failure";
}

// SQL_SUCCESS_WITH_INFO passes as success. SQL_NO_DATA does not, which is why the fetch loops test
// for it before they call this.
void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what)
{
    if (!SQL_SUCCEEDED(rc))
        throw std::runtime_error(std::string(what) + ": " + diagnostics(type, handle));
}

// Calls onValue row by row and, within a row, from left to right, with rows counted from 0 and
// columns from 1. Rows() depends on that order.
template <class Row>
long fetchAll(SQLHSTMT stmt, bool wide, Row&& onValue)
{
    SQLSMALLINT columns = 0;
    check(SQLNumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, "SQLNumResultCols");
    long rows = 0;
    char buffer[4096];
    for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA;) {
        check(rc, SQL_HANDLE_STMT, stmt, "SQLFetch");
        for (SQLUSMALLINT c = 1; c <= columns; ++c) {
            SQLLEN indicator = 0;
            check(SQLGetData(stmt, c, wide ? SQL_C_WCHAR : SQL_C_CHAR, buffer, sizeof buffer, &indicator),
                  SQL_HANDLE_STMT, stmt, "SQLGetData");
            // The indicator counts bytes, not characters: "AB" gives 4. Half of those bytes are
            // zero, so the string is built from a length instead of up to a terminator.
            // SQL_NULL_DATA is negative and must not reach the size_t cast; NULL becomes an empty
            // string.
            if (wide) // kept as UTF-16 code units, as a QString holds them
                onValue(rows, c, std::string(buffer, indicator == SQL_NULL_DATA ? 0 : size_t(indicator)));
            else
                onValue(rows, c, indicator == SQL_NULL_DATA ? std::string() : std::string(buffer));
        }
        ++rows;
    }
    SQLCloseCursor(stmt);
    return rows;
}
// Bound UTF-16 columns, 128 rows a fetch, each buffer as wide as the driver
// declares the column (at most 256 characters: the generated values fit).
long fetchBlocks(SQLHSTMT stmt)
{
    constexpr SQLULEN kRows = 128;
    SQLSMALLINT columns = 0;
    check(SQLNumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, "SQLNumResultCols");
    struct Column {
        SQLULEN chars;
        std::vector<SQLWCHAR> buffer;
        std::vector<SQLLEN> indicators;
    };
    std::vector<Column> bound(static_cast<size_t>(columns));
    SQLULEN fetched = 0;
    // The attribute value is the number itself carried in the pointer argument, not an address.
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        SQLWCHAR name[128];
        SQLSMALLINT nameLength, type, digits, nullable;
        SQLULEN size = 0;
        SQLDescribeColW(stmt, c, name, 128, &nameLength, &type, &size, &digits, &nullable);
        Column& column = bound[c - 1];
        // A size of 0 is raised to 1 and one of 8000 is cut to 256. A 40-character column gets 41
        // units a row, one for the terminator, so 41 * 128 = 5248 units in all.
        column.chars = std::min<SQLULEN>(std::max<SQLULEN>(size, 1), 256);
        column.buffer.resize((column.chars + 1) * kRows);
        column.indicators.resize(kRows);
        // The length passed is that of one row's slot in bytes; the driver also uses it as the
        // step from one row to the next.
        check(SQLBindCol(stmt, c, SQL_C_WCHAR, column.buffer.data(), SQLLEN((column.chars + 1) * sizeof(SQLWCHAR)),
                         column.indicators.data()),
              SQL_HANDLE_STMT, stmt, "SQLBindCol");
    }
    long rows = 0;
    for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA;) {
        check(rc, SQL_HANDLE_STMT, stmt, "SQLFetch");
        // Each fetch rewrites fetched with the rows of that block: 300 rows arrive as 128, 128 and
        // 44.
        rows += long(fetched);
    }
    SQLCloseCursor(stmt);
    // The handle outlives this call in the cache but the buffers do not, so the columns are
    // unbound. The array size returns to 1 for fetchAll(), which reads a single row per fetch.
    SQLFreeStmt(stmt, SQL_UNBIND);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    return rows;
}
} // namespace

OdbcFloor::OdbcFloor(const std::string& dsn, Read read) : m_read(read)
{
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
        throw std::runtime_error("SQLAllocHandle(ENV) failed");
    m_env = env;
    // The version must be set before a connection can be allocated from the environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env, "SQLAllocHandle(DBC)");
    m_dbc = dbc;
    if (wide()) {
        // A Unicode application speaks the W functions from the start, as Qt does.
        std::vector<SQLWCHAR> name(dsn.begin(), dsn.end());
        // SQL_NTS makes the driver look for a terminator, which the vector does not have by
        // itself.
        name.push_back(0);
        check(SQLConnectW(dbc, name.data(), SQL_NTS, nullptr, 0, nullptr, 0), SQL_HANDLE_DBC, dbc, "SQLConnectW");
    } else {
        check(SQLConnect(dbc, (SQLCHAR*)dsn.c_str(), SQL_NTS, nullptr, 0, nullptr, 0), SQL_HANDLE_DBC, dbc,
              "SQLConnect");
    }
}

// Handles go in the reverse order of their creation: statements, then the connection, which must
// be disconnected before it is freed, then the environment.
OdbcFloor::~OdbcFloor()
{
    for (auto& [sql, stmt] : m_prepared)
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (m_dbc) {
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    if (m_env)
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
}

void* OdbcFloor::prepared(const std::string& sql)
{
    for (auto& [text, stmt] : m_prepared)
        if (text == sql)
            return stmt;
    SQLHSTMT stmt = nullptr;
    check(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &stmt), SQL_HANDLE_DBC, m_dbc, "SQLAllocHandle(STMT)");
    if (wide()) {
        std::vector<SQLWCHAR> text(sql.begin(), sql.end()); // the statements are ASCII
        text.push_back(0);
        check(SQLPrepareW(stmt, text.data(), SQL_NTS), SQL_HANDLE_STMT, stmt, "SQLPrepareW");
    } else {
        check(SQLPrepare(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, stmt, "SQLPrepare");
    }
    // Reached only after a successful prepare, so a text found in the cache has a statement ready
    // to execute.
    m_prepared.emplace_back(sql, stmt);
    return stmt;
}

void* OdbcFloor::execute(const Statement& statement)
{
    SQLHSTMT stmt = prepared(statement.sql);
    // Sized before the loop because the driver keeps the address of each element until SQLExecute
    // reads it; growing the vector would move them.
    std::vector<SQLLEN> lengths(statement.values.size());
    for (size_t i = 0; i < statement.values.size(); ++i) {
        lengths[i] = SQLLEN(statement.values[i].size());
        // Parameters count from 1. The column size is one more than the byte length, so an empty
        // value declares 1, not 0. The driver reads text and length at execution, and the next
        // call binds afresh.
        check(SQLBindParameter(stmt, SQLUSMALLINT(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                               statement.values[i].size() + 1, 0, (SQLPOINTER)statement.values[i].c_str(),
                               lengths[i], &lengths[i]),
              SQL_HANDLE_STMT, stmt, "SQLBindParameter");
    }
    check(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, "SQLExecute");
    return stmt;
}

long OdbcFloor::Run(const std::vector<Statement>& statements)
{
    long rows = 0;
    for (const Statement& statement : statements)
        rows += m_read == Read::RowArray
                    ? fetchBlocks(execute(statement))
                    : fetchAll(execute(statement), wide(), [](long, SQLUSMALLINT, std::string&&) {});
    return rows;
}

// Reads bytes whatever m_read says. NULL and an empty string come out alike.
std::vector<std::vector<std::string>> OdbcFloor::Rows(const Statement& statement)
{
    std::vector<std::vector<std::string>> rows;
    fetchAll(execute(statement), false, [&](long row, SQLUSMALLINT, std::string&& value) {
        // True at the first column of a row: row 0 finds no rows and adds one, and its second
        // column finds 0 < 1 and appends.
        if (size_t(row) >= rows.size())
            rows.emplace_back();
        rows.back().push_back(std::move(value));
    });
    return rows;
}
