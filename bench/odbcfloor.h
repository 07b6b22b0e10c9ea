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
    // Values are read as bytes in the data source's encoding (the cheapest
    // read there is), or, with wide, as UTF-16 text, which is what a Qt
    // program ends up holding.
    explicit OdbcFloor(const std::string& dsn, bool wide = false);
    ~OdbcFloor();
    OdbcFloor(const OdbcFloor&) = delete;
    OdbcFloor& operator=(const OdbcFloor&) = delete;

    // Runs the statements in order; yields the rows fetched. Throws
    // std::runtime_error with the driver's diagnostics on failure.
    long Run(const std::vector<Statement>& statements);
    // Rows of one statement, every value as text (for correctness checks).
    std::vector<std::vector<std::string>> Rows(const Statement& statement);

private:
    bool m_wide = false;
    void* m_env = nullptr;
    void* m_dbc = nullptr;
    std::vector<std::pair<std::string, void*>> m_prepared; // kept while the text is the same
    void* prepared(const std::string& sql);
    void* execute(const Statement& statement); // prepared, bound and executed
};
