// A double's text exactly as the library writes it in its rows.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace nfcli {

// Writes `v` at `p` in decimal and returns its end; at most 20 bytes. Most
// counters, indicators and lengths of a row have one or two digits.
inline char* write_whole(char* p, std::uint64_t v) {
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
        return p + 2;
    }
    return std::to_chars(p, p + 20, v).ptr;
}

// Writes `v` at `p` in nlohmann-json's shortest round-trip form (".0" after a
// whole number, exponent notation outside [1e-4, 1e15)) and returns its end;
// at most 25 bytes. A whole number below 1e15, which is what every length
// and count is, takes its digits and ".0": that is the same text (its
// shortest form has all its digits, being below 2^53 apart from trailing
// zeros that the form writes out too), and costs a fraction of grisu2's.
inline char* write_double(char* p, double v) {
    if (v >= 0 && v < 1e15 && !std::signbit(v)) {
        const auto whole = static_cast<std::uint64_t>(v);
        if (static_cast<double>(whole) == v) {
            p = write_whole(p, whole);
            p[0] = '.';
            p[1] = '0';
            return p + 2;
        }
    }
    return nlohmann::detail::to_chars(p, p + 32, v);
}

}  // namespace nfcli
