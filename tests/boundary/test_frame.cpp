// The frame every export shares: parsing, statuses, the out-parameter,
// serialisation and the error lines.
#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

// Compared in full, unlike the other malformed texts in this file, where only the start of the
// error line is checked.
const char kEmptyInput[] =
    "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
    "empty input; check that your input string or stream contains the expected JSON";

struct Export {
    const char* name;
    netfeat_test::Export fn;
    const char* good_first;   // a first text the export accepts
    const char* good_second;  // a second text it accepts (null where optional)
    bool reports;             // writes an error line on failure
};

// Each pair must succeed as it stands, because the tests break one argument at a time and the
// other must not be the cause of a failure. The tagger needs one label per event, so its single
// event comes with a single label.
const Export kExports[] = {
    {"extract_flow_features_json", extract_flow_features_json, "[{}]", nullptr, true},
    {"extract_http_features_json", extract_http_features_json, "[{}]", nullptr, false},
    {"extract_dns_features_json", extract_dns_features_json, "[{}]", nullptr, true},
    {"extract_tls_features_json", extract_tls_features_json, "[{}]", nullptr, false},
    {"extract_meta_features_json", extract_meta_features_json, "{}", nullptr, false},
    {"tag_anomalies_json", tag_anomalies_json, "[{}]", "[0]", false},
};

// For an export that reports nothing this is the empty string, so comparing against it also checks
// that the export stayed silent. For the flow extractor and "null argument" it gives
// "extract_flow_features_json() error: null argument" and a newline.
std::string error_line(const Export& e, const std::string& what) {
    return e.reports ? std::string(e.name) + "() error: " + what + "\n" : "";
}

TEST(Frame, MalformedFirstTextFailsEveryExportAndLeavesOutUntouched) {
    const struct {
        const char* text;
        const char* what;  // null: any parse error
    } cases[] = {
        {"", kEmptyInput},       {"   ", nullptr},      {"[] []", nullptr},  // two values in a row
        {"[] x", nullptr},                                                   // trailing text
        {"/* c */ []", nullptr},                         // comments are rejected
        {"[1,]", nullptr},       {"\xEF\xBB", nullptr},  // half a byte-order mark
        {"[\"\xFF\"]", nullptr},                         // invalid UTF-8
    };
    for (const Export& e : kExports) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(e.name) + " on <" + c.text + ">");
            const Call r = call(e.fn, c.text, e.good_second);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out_untouched);
            if (c.what != nullptr) {
                EXPECT_EQ(r.err, error_line(e, c.what));
            } else if (e.reports) {
                // rfind() with position 0 can match only at the very start, so this is a prefix
                // test. The error number and the position in the text are left open.
                EXPECT_EQ(
                    r.err.rfind(std::string(e.name) + "() error: [json.exception.parse_error.", 0),
                    0u)
                    << r.err;
            } else {
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

TEST(Frame, WhitespaceAndByteOrderMarkAreAccepted) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        // A byte-order mark is tried only at the very start, before any whitespace. Only the first
        // text gets the prefix; the second is passed unchanged.
        for (const std::string prefix : {" \t\r\n", "\xEF\xBB\xBF", "\xEF\xBB\xBF \n"}) {
            const std::string text = prefix + e.good_first + " \n";
            const Call r = call(e.fn, text.c_str(), e.good_second);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out.has_value());
        }
    }
}

TEST(Frame, MalformedSecondTextFailsEvenAfterGoodFirstText) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        // The array is never closed. Since the first text is valid, status 1 can only come from
        // parsing the second, and *out must still be untouched at that point.
        const Call r = call(e.fn, e.good_first, "[\"unclosed\"");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out_untouched);
        if (!e.reports) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Frame, NumbersKeepTheirKindAndMembersSortByBytes) {
    // Integers print bare, doubles always with a fraction; member names in
    // byte order (upper case before lower case); non-ASCII text raw.
    const Call r = call(tag_anomalies_json,
                        R"([{"c":5.0,"b":18446744073709551615,"B":-3,"x":1e-5,"y":1E15,)"
                        R"("z":0.1,"w":"\u00e9\u0001","v":-0.0}])",
                        "[0]");
    netfeat_test::expect_ok(r,
                            "[{\"B\":-3,\"anomaly\":false,\"b\":18446744073709551615,\"c\":5.0,"
                            "\"v\":-0.0,\"w\":\"\xC3\xA9\\u0001\",\"x\":1e-05,\"y\":1e+15,"
                            "\"z\":0.1}]");
}

TEST(Frame, NumberTooLargeForADoubleIsAnError) {
    // The largest double is about 1.8e308, so 1e400 cannot be stored. The library raises
    // out_of_range here, not parse_error, and the export must turn that into status 1 as well.
    const Call r = call(extract_flow_features_json, "[1e400]", nullptr);
    netfeat_test::expect_failure(
        r,
        "extract_flow_features_json() error: [json.exception.out_of_range.406] number "
        "overflow parsing '1e400'\n");
}

TEST(Frame, DuplicateMemberKeepsTheLastValue) {
    netfeat_test::expect_ok(call(tag_anomalies_json, R"([{"a":1,"a":2}])", "[0]"),
                            R"([{"a":2,"anomaly":false}])");
}

TEST(Frame, FreeAllocatedAcceptsNull) {
    // There is nothing to assert: returning without a crash is the pass.
    free_allocated(nullptr);
}

TEST(Frame, NullArgumentsFailWithoutBeingTouched) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        netfeat_test::expect_failure(call(e.fn, nullptr, e.good_second),
                                     error_line(e, "null argument"));
        // The out-parameter itself is null here, so the export is called directly and its error
        // stream is captured by hand.
        testing::internal::CaptureStderr();
        EXPECT_EQ(e.fn(e.good_first, e.good_second, nullptr), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), error_line(e, "null argument"));
    }
    // Only the tagger is tried with a null second text, because the extractors and the summary
    // accept null there, as their entries in kExports show.
    netfeat_test::expect_failure(call(tag_anomalies_json, "[]", nullptr), "");
}

}  // namespace
