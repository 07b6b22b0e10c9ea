#pragma once
// --version, as every Debian tool answers it: the program's name and version
// on standard output, before anything else is set up (no display, no data
// source). DYNFORM_VERSION is the project's version, given by the build.
#include <cstdio>
#include <cstring>

inline bool AnswerVersion(int argc, char* argv[], const char* program)
{
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0)
        return false;
    std::printf("%s %s\n", program, DYNFORM_VERSION);
    return true;
}
