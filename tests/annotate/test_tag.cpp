// Anomaly tagging: labels written back as a boolean "anomaly" member.
#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

Call tag(const char* events, const char* labels) {
    return call(tag_anomalies_json, events, labels);
}

TEST(Tag, LabelRule) {
    const struct {
        const char* label;
        const char* anomaly;  // "true", "false", or null for status 1
    } cases[] = {
        {"-1", "true"},
        {"1", "false"},
        {"0", "false"},
        {"4294967295", "true"},            // low 32 bits all ones
        {"18446744073709551615", "true"},  // likewise
        {"-4294967297", "true"},           // low 32 bits of -2^32 - 1
        {"4294967294", "false"},
        {"-1.0", "true"},
        {"-1.7", "true"},
        {"-1.9999999", "true"},
        {"-0.5", "false"},
        {"-2.0", "false"},
        {"-4294967297.0", "false"},  // out of the 32-bit range: never -1
        {"1e300", "false"},
        {"-1e300", "false"},
        {"true", "false"},
        {"false", "false"},
        {"\"-1\"", nullptr},
        {"null", nullptr},
        {"[]", nullptr},
        {"{}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string labels = std::string("[") + c.label + "]";
        const Call r = tag(R"([{"a":1}])", labels.c_str());
        if (c.anomaly == nullptr) {
            netfeat_test::expect_failure(r, "");
        } else {
            netfeat_test::expect_ok(r, std::string(R"([{"a":1,"anomaly":)") + c.anomaly + "}]");
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Tag, EventShapes) {
    netfeat_test::expect_ok(tag("[]", "[]"), "[]");
    netfeat_test::expect_ok(tag("[{},{},{}]", "[-1, 1, 0]"),
                            R"([{"anomaly":true},{"anomaly":false},{"anomaly":false}])");
    // Any earlier "anomaly" member is replaced; a null event becomes an object.
    netfeat_test::expect_ok(tag(R"([{"anomaly":"yes"}, null])", "[-1, -1]"),
                            R"([{"anomaly":true},{"anomaly":true}])");
    // Members come back sorted by name.
    netfeat_test::expect_ok(tag(R"([{"zeta":1,"alpha":{"y":2,"x":[3,"é"]}}])", "[0]"),
                            "[{\"alpha\":{\"x\":[3,\"\xC3\xA9\"],\"y\":2},\"anomaly\":false,"
                            "\"zeta\":1}]");
    for (const char* bad : {"[5]", "[\"e\"]", "[true]", "[[]]"}) {
        SCOPED_TRACE(bad);
        netfeat_test::expect_failure(tag(bad, "[0]"), "");
    }
}

TEST(Tag, ShapeAndLengthStatuses) {
    const struct {
        const char* events;
        const char* labels;
        int status;
    } cases[] = {
        {"{}", "[]", 2},
        {"[]", "-1", 2},
        {"null", "null", 2},
        {"[{},{},{}]", "[0,0]", 3},
        {"[]", "[0]", 3},
        // Both texts are parsed before any shape test.
        {"{}", "[", 1},
        {"5", "", 1},
        // The label is read before the event is looked at.
        {"[5]", "[null]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.events) + " / " + c.labels);
        const Call r = tag(c.events, c.labels);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out_untouched);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Tag, FailurePartWayReturnsNothing) {
    const Call r = tag(R"([{"a":1},{"b":2},7])", "[-1,-1,-1]");
    netfeat_test::expect_failure(r, "");
}

}  // namespace
