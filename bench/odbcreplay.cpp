// The floor as a whole process: runs the statements of a file through the
// bare unixODBC C API (OdbcFloor, values read as UTF-16 with SQLGetData) and
// ends. dynform-bench times it against the administration tool's own
// process sending the same statements.
//
//   dynform-odbcreplay DSN FILE
//
// FILE holds one statement a line: its text and then its bound values, each
// field hex-encoded UTF-8, separated by spaces (so that nothing in a
// statement needs quoting).
#include "odbcfloor.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string fromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        throw std::runtime_error("a field of odd length");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: dynform-odbcreplay DSN FILE\n");
        return 2;
    }
    try {
        std::ifstream file(argv[2]);
        if (!file)
            throw std::runtime_error(std::string("cannot read ") + argv[2]);
        std::vector<Statement> statements;
        for (std::string line; std::getline(file, line);) {
            std::istringstream fields(line);
            std::string field;
            if (!(fields >> field))
                continue;
            Statement statement{fromHex(field), {}};
            while (fields >> field)
                statement.values.push_back(fromHex(field));
            statements.push_back(std::move(statement));
        }
        OdbcFloor floor(argv[1], OdbcFloor::Read::Wide);
        std::printf("%ld rows\n", floor.Run(statements));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dynform-odbcreplay: %s\n", e.what());
        return 1;
    }
    return 0;
}
