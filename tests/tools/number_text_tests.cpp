// The command's text of a double against nlohmann-json's own, which is how
// the library writes its rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/number_text.h"

namespace {

// The result marks where the text ends, so the buffer needs no terminator. 32 bytes suffice for
// the longest shortest-form double, such as the 24 characters of -1.7976931348623157e+308.
std::string ours(double v) {
    char text[32];
    return std::string(text, nfcli::write_double(text, v));
}

std::string theirs(double v) {
    char text[32];
    return std::string(text, nlohmann::detail::to_chars(text, text + sizeof text, v));
}

TEST(NumberText, SameTextAsTheLibrarysSerialiser) {
    // The values straddle the serialiser's changes of notation: 1e15 - 1 gives 999999999999999.0
    // but 1e15 gives 1e+15, and 1e-4 gives 0.0001 but 1e-5 gives 1e-05. Comparing text also tells
    // -0.0 from 0.0, which compare equal as doubles.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            9.0,
                            10.0,
                            16.0,
                            100.0,
                            1e14,
                            1e15 - 1,
                            1e15,
                            1e15 + 2,
                            9007199254740992.0,  // 2^53
                            1.8446744073709552e19,
                            -1.0,
                            -12345.0,
                            0.5,
                            1e-4,
                            1e-5,
                            3.141592653589793,
                            123456.000001,
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::max()};
    for (double v : cases)
        EXPECT_EQ(ours(v), theirs(v)) << v;
    // ASSERT stops at the first mismatch, where EXPECT could report thousands.
    for (std::uint64_t v = 0; v < 100000; ++v)
        ASSERT_EQ(ours(static_cast<double>(v)), theirs(static_cast<double>(v))) << v;
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        // Whole numbers of every magnitude up to past 1e15, and their
        // neighbours just above and below.
        const double v = std::floor(std::ldexp(static_cast<double>(random() >> 11), -(i % 60)));
        ASSERT_EQ(ours(v), theirs(v)) << v;
        // The neighbour has a fraction only below 2^52; from there on doubles are at least 1
        // apart. For v = 0 it is the smallest subnormal.
        const double up = std::nextafter(v, INFINITY);
        ASSERT_EQ(ours(up), theirs(up)) << up;
    }
}

TEST(NumberText, WholeNumbersAreTheirDecimalDigits) {
    // 24 bytes hold the 20 digits of the largest 64-bit value.
    const auto whole = [](std::uint64_t v) {
        char text[24];
        return std::string(text, nfcli::write_whole(text, v));
    };
    for (std::uint64_t v = 0; v < 100000; ++v)
        ASSERT_EQ(whole(v), std::to_string(v));
    std::mt19937_64 random(11);
    for (int i = 0; i < 100000; ++i) {
        // Shifting by 0 to 63 covers every bit length; a plain draw would nearly always have 18 to
        // 20 digits.
        const std::uint64_t v = random() >> (i % 64);
        ASSERT_EQ(whole(v), std::to_string(v));
    }
    EXPECT_EQ(whole(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

}  // namespace
