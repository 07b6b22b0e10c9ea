// Writes a function tree and a rights table of a given size and shape as the
// two text files: N menu rows for one user, 1 to 4 levels deep, directories
// from a few children to thousands, rows for other users and functions nobody
// holds. The same seed gives the same files.
//
//   dynform-gentables --rows N [--seed S] [--user JOHN] OUTDIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same everywhere, unlike std distributions.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

struct TreeRow {
    std::string id, name, func;
    long seq;
};

int usage()
{
    std::fprintf(stderr, "usage: dynform-gentables --rows N [--seed S] [--user NAME] OUTDIR\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    long rows = -1;
    std::uint64_t seed = 1;
    std::string user = "JOHN";
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rows" && i + 1 < argc)
            rows = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--user" && i + 1 < argc)
            user = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && out.empty())
            out = arg;
        else
            return usage();
    }
    if (rows < 2 || out.empty())
        return usage();

    Random random{seed};
    std::vector<TreeRow> tree;
    std::vector<std::string> rights; // user,func,permission lines
    long seq = 0;

    // Directories: a handful of top-level ones, one of them big (thousands of
    // children once N is large), each with a few second- and third-level ones.
    const int tops = 8;
    std::vector<std::string> level2, level3;
    for (int t = 0; t < tops; ++t) {
        const std::string top = "D" + std::to_string(t);
        tree.push_back({top, "目錄" + std::to_string(t) + "(&" + char('A' + t) + ")", "", ++seq});
        const int subs = 3 + int(random.below(6));
        for (int s = 0; s < subs; ++s) {
            const std::string sub = top + "_S" + std::to_string(s);
            tree.push_back({sub, "子目錄 " + sub, "", ++seq});
            level2.push_back(sub);
            for (int u = 0; u < 3; ++u) {
                const std::string deep = sub + "_U" + std::to_string(u);
                tree.push_back({deep, "第三層 " + deep, "", ++seq});
                level3.push_back(deep);
            }
        }
    }

    // The user's menu rows: two known screens first, so a launch can be timed.
    tree.push_back({"D0_FNEW", "開新檔案", "FNEW", ++seq});
    tree.push_back({"D0_PVIEW", "權限檢視", "PVIEW", ++seq});
    rights.push_back(user + ",FNEW,WRITE");
    rights.push_back(user + ",PVIEW,WRITE");
    // Each seq once: rows with the same seq come in whatever order the
    // source's plan gives, which the check against the model cannot follow.
    std::vector<bool> seqTaken(std::uint64_t(rows) * 4, false);
    for (long i = 2; i < rows; ++i) {
        const std::string func = "F" + std::to_string(i);
        std::string id;
        const std::uint64_t depth = random.below(100);
        if (depth < 10) {
            id = "E" + std::to_string(i); // an entry on the bar itself
        } else if (depth < 35) {
            id = "D0_L" + std::to_string(i); // the big directory
        } else if (depth < 60) {
            id = "D" + std::to_string(1 + random.below(tops - 1)) + "_L" + std::to_string(i);
        } else if (depth < 85) {
            id = level2[random.below(level2.size())] + "_L" + std::to_string(i);
        } else {
            id = level3[random.below(level3.size())] + "_L" + std::to_string(i);
        }
        // seq interleaves the rows, so directories are not filled in one go.
        std::uint64_t at = random.below(seqTaken.size());
        while (seqTaken[at])
            at = (at + 1) % seqTaken.size();
        seqTaken[at] = true;
        tree.push_back({id, "功能 " + std::to_string(i), func, 1000 + long(at)});
        rights.push_back(user + "," + func + "," + (random.below(2) ? "WRITE" : "READ"));
    }
    // Other users, and functions that nobody holds.
    for (long i = 0; i < rows / 2; ++i)
        rights.push_back("U" + std::to_string(random.below(20)) + ",F" + std::to_string(random.below(rows)) + ",READ");
    for (long i = 0; i < rows / 10; ++i)
        tree.push_back({"N" + std::to_string(i), "無人使用", "NOBODY" + std::to_string(i), ++seq});

    std::ofstream treeFile(out + "/tree.txt", std::ios::binary);
    std::ofstream rightsFile(out + "/userfunc.txt", std::ios::binary);
    if (!treeFile || !rightsFile) {
        std::fprintf(stderr, "dynform-gentables: cannot write into %s\n", out.c_str());
        return 1;
    }
    treeFile << "tree_id,tree_name,func_id,seq\n";
    for (const TreeRow& row : tree)
        treeFile << row.id << ',' << row.name << ',' << row.func << ',' << row.seq << '\n';
    rightsFile << "user_id,func_id,permission\n";
    for (const std::string& line : rights)
        rightsFile << line << '\n';
    std::printf("%zu tree rows, %zu rights rows, %ld menu rows for %s\n", tree.size(), rights.size(), rows,
                user.c_str());
    return treeFile.good() && rightsFile.good() ? 0 : 1;
}
