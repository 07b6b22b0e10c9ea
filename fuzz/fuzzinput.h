#pragma once
// How the fuzz targets read their bytes. Bytes are taken as they are, except
// that 0xFF starts a run:
//   0xFF C N P...   the (N & 7) + 1 pattern bytes P, repeated C times, or
//                   C * 512 times when N has its high bit set.
// Runs let an input of a few bytes stand for a 100,000-character identifier
// or 10,000 levels, which the fuzzer would never reach byte by byte. 0xFF is
// never part of valid UTF-8, so no text the tables could hold is lost; invalid
// UTF-8 stays reachable through every other byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

//
// The text lives in one buffer kept from input to input: a fresh allocation
// of tens of kilobytes each time costs fresh pages under AddressSanitizer,
// more than everything the targets check.
inline const std::string& ExpandInput(const uint8_t* data, size_t size, size_t cap)
{
    static std::string out;
    out.clear();
    size_t total = 0;
    for (size_t i = 0; i < size && total < cap;) {
        if (data[i] != 0xFF) {
            ++total, ++i;
            continue;
        }
        if (size - i < 3)
            break;
        const size_t length = std::min<size_t>((data[i + 2] & 7) + 1, size - i - 3);
        total += length * data[i + 1] * ((data[i + 2] & 0x80) ? 512u : 1u);
        i += 3 + length;
    }
    out.reserve(std::min(total, cap) + 8);
    size_t i = 0;
    while (i < size && out.size() < cap) {
        if (data[i] != 0xFF) {
            out.push_back(static_cast<char>(data[i++]));
            continue;
        }
        if (size - i < 3)
            break; // a run header cut short: the rest is dropped
        const size_t count = data[i + 1] * ((data[i + 2] & 0x80) ? 512u : 1u);
        const size_t start = i + 3;
        const size_t length = std::min<size_t>((data[i + 2] & 7) + 1, size - start);
        // The pattern once, then what is there of the run doubled.
        const size_t runStart = out.size();
        const size_t runLength = std::min(count * length, cap - out.size());
        if (runLength > 0) {
            out.append(reinterpret_cast<const char*>(data + start), std::min(length, runLength));
            while (out.size() - runStart < runLength)
                out.append(out, runStart, std::min(out.size() - runStart, runLength - (out.size() - runStart)));
        }
        i = start + length;
    }
    if (out.size() > cap)
        out.resize(cap);
    return out;
}
