#pragma once
// The floor: the same statements, with the same bound values, run through the
// bare unixODBC C API, with no Qt and none of our code. Every row is fetched
// and every value read, as the application does.
#include <string>
#include <vector>

struct Statement {
    std::string sql;
    std::vector<std::string> values; // UTF-8, bound by position
};

class OdbcFloor {
public:
    // How the values are read: with SQLGetData, as bytes in the data
    // source's encoding or as UTF-16 text (what a Qt program ends up
    // holding); or as UTF-16 into bound columns a block of rows at a time,
    // the fastest a client can read them.
    enum class Read { Bytes, Wide, RowArray };
    explicit OdbcFloor(const std::string& dsn, Read read = Read::Bytes);
    ~OdbcFloor();
    OdbcFloor(const OdbcFloor&) = delete;
    OdbcFloor& operator=(const OdbcFloor&) = delete;

    // Runs the statements in order; yields the rows fetched. Throws
    // std::runtime_error with the driver's diagnostics on failure.
    long Run(const std::vector<Statement>& statements);
    // Rows of one statement, every value as text (for correctness checks).
    std::vector<std::vector<std::string>> Rows(const Statement& statement);

private:
    Read m_read = Read::Bytes;
    bool wide() const { return m_read != Read::Bytes; }
    void* m_env = nullptr;
    void* m_dbc = nullptr;
    std::vector<std::pair<std::string, void*>> m_prepared; // kept while the text is the same
    void* prepared(const std::string& sql);
    void* execute(const Statement& statement); // prepared, bound and executed
};
