// Helpers shared by the tests: call an export the way a host does and keep
// everything it did (status, result text, whether *out was touched, what it
// wrote to stderr).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "netfeat.h"

namespace netfeat_test {

using Export = int (*)(const char*, const char*, char**);

struct Call {
    int status = -1;
    std::optional<std::string> out;  // the result text when *out was set to a buffer
    bool out_untouched = false;      // *out still holds what the caller stored
    bool out_null = false;           // *out was set to null
    std::string err;                 // everything written to stderr
};

inline Call call(Export fn, const char* first, const char* second) {
    static char sentinel_storage;
    char* const sentinel = &sentinel_storage;
    char* out = sentinel;
    Call c;
    testing::internal::CaptureStderr();
    c.status = fn(first, second, &out);
    c.err = testing::internal::GetCapturedStderr();
    c.out_untouched = out == sentinel;
    c.out_null = out == nullptr;
    if (!c.out_untouched && !c.out_null) {
        c.out = std::string(out);
        free_allocated(out);
    }
    return c;
}

// Status 0 with exactly this text and nothing on stderr.
inline void expect_ok(const Call& c, const std::string& text) {
    EXPECT_EQ(c.status, 0);
    ASSERT_TRUE(c.out.has_value());
    EXPECT_EQ(*c.out, text);
}

// Status 0 with exactly this text and nothing at all on stderr.
inline void expect_silent_ok(const Call& c, const std::string& text) {
    expect_ok(c, text);
    EXPECT_EQ(c.err, "");
}

// Status 1 with *out untouched and exactly this stderr text.
inline void expect_failure(const Call& c, const std::string& err) {
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(c.out_untouched);
    EXPECT_EQ(c.err, err);
}

// The folder of shared real-world data, or empty when it is not there (or
// holds no folder of monitor logs).
inline std::string shared_data_dir() {
    for (const char* candidate : {NETFEAT_SOURCE_DIR "/../shared/data"}) {
        std::error_code e;
        if (std::filesystem::is_directory(std::string(candidate) + "/monitor-logs", e))
            return candidate;
    }
    return {};
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace netfeat_test
