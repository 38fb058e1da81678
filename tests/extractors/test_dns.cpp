// DNS features: five doubles per event holding a "dns" object, every other
// element skipped; one error line on stderr when a call fails.
#include <string>
#include <vector>

#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

Call dns(const char* events, const char* columns = nullptr) {
    return call(extract_dns_features_json, events, columns);
}

// Status 0, exactly this text, nothing on stderr.
const auto expect_rows = netfeat_test::expect_silent_ok;

// Status 1, *out untouched, and exactly one error line with this text.
void expect_error_line(const Call& c, const std::string& what) {
    netfeat_test::expect_failure(c, "extract_dns_features_json() error: " + what + "\n");
}

const char kZeroRow[] =
    R"({"answer_count":0.0,"opcode_len":0.0,"rcode_len":0.0,"rrname_len":0.0,"rrtype_len":0.0})";

TEST(Dns, RowOfOneEvent) {
    expect_rows(dns(R"([{"dns":{"rrname":"example.com","rrtype":"A","opcode":0,)"
                    R"("rcode":"NOERROR","answers":[{"rdata":"1.2.3.4"},{"rdata":"5.6.7.8"}],)"
                    R"("id":24440,"flags":"8180"},"http":{"url":5}}])"),
                R"([{"answer_count":2.0,"opcode_len":1.0,"rcode_len":7.0,"rrname_len":11.0,)"
                R"("rrtype_len":1.0}])");
}

TEST(Dns, OnlyElementsHoldingADnsObjectGiveRows) {
    const std::string zero = kZeroRow;
    const std::string one = R"({"answer_count":0.0,"opcode_len":0.0,"rcode_len":0.0,)"
                            R"("rrname_len":1.0,"rrtype_len":0.0})";
    const struct {
        const char* events;
        std::string rows;
    } cases[] = {
        {"[]", "[]"},
        {"{}", "[]"},
        {"null", "[]"},
        {"\"dns\"", "[]"},
        {"53", "[]"},
        {"true", "[]"},
        {R"([{"flow":{}},{"dns":{"rrname":"a"}},{"tls":{}}])", "[" + one + "]"},
        {R"([{"dns":null},{"dns":"a"},{"dns":5},{"dns":true},{"dns":[{}]},{},"x",7,null,[{"dns":{}}]])",
         "[]"},
        {R"([{"dns":{}}])", "[" + zero + "]"},
        // A single event object is walked over its member values: the "dns"
        // object itself is no DNS event unless it holds a "dns" object.
        {R"({"dns":{"rrname":"a"},"src_ip":"10.0.0.1"})", "[]"},
        {R"({"dns":{"dns":{"rrname":"a"}}})", "[" + one + "]"},
        // An object mapping names to events: one row per DNS event among
        // its values, in ascending order of the names.
        {R"({"k2":{"dns":{"rrname":"bb"}},"k1":{"dns":{"rrname":"a"}},"k0":{"http":{}}})",
         "[" + one +
             R"(,{"answer_count":0.0,"opcode_len":0.0,"rcode_len":0.0,"rrname_len":2.0,)"
             R"("rrtype_len":0.0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        expect_rows(dns(c.events), c.rows);
    }
}

TEST(Dns, AnswersCountOnlyAsAnArray) {
    const struct {
        const char* answers;  // null: absent
        const char* count;
    } cases[] = {
        {nullptr, "0.0"},
        {"[]", "0.0"},
        {"[null]", "1.0"},
        {R"([null,1,"x"])", "3.0"},
        {R"([{},[],true,1.5,{"rdata":"1.2.3.4"}])", "5.0"},
        {R"({"a":1,"b":2})", "0.0"},
        {R"("1.2.3.4")", "0.0"},
        {"3", "0.0"},
        {"true", "0.0"},
        {"null", "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers ? c.answers : "(absent)");
        const std::string events = c.answers == nullptr
                                       ? std::string(R"([{"dns":{}}])")
                                       : std::string(R"([{"dns":{"answers":)") + c.answers + "}}]";
        expect_rows(dns(events.c_str()),
                    std::string(R"([{"answer_count":)") + c.count +
                        R"(,"opcode_len":0.0,"rcode_len":0.0,"rrname_len":0.0,"rrtype_len":0.0}])");
    }
}

TEST(Dns, FieldsOfAnyTypeAreMeasured) {
    const struct {
        const char* value;
        const char* length;
    } cases[] = {
        {R"("example.com")", "11.0"},
        {R"("")", "0.0"},
        {R"("\u00e9\u00e9\u00e9")", "6.0"},  // UTF-8 bytes, not characters
        {"null", "0.0"},
        {"0", "1.0"},
        {"28", "2.0"},
        {"-7", "2.0"},
        // Integers are measured by their low 32 bits.
        {"4294967297", "1.0"},
        {"2147483648", "11.0"},
        {"-2147483648", "11.0"},
        // Anything else by its compact serialisation.
        {"true", "4.0"},
        {"false", "5.0"},
        {"1.5", "3.0"},
        {"2.0", "3.0"},
        {"[]", "2.0"},
        {R"({"a":1})", "7.0"},
    };
    for (const char* field : {"rrname", "rrtype", "opcode", "rcode"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field) + ": " + c.value);
            const std::string events =
                std::string(R"([{"dns":{")") + field + "\":" + c.value + "}}]";
            // Only the measured field's feature moves; the others stay 0.0.
            std::string row = kZeroRow;
            const std::string feature = std::string("\"") + field + "_len\":0.0";
            row.replace(row.find(feature), feature.size(),
                        std::string("\"") + field + "_len\":" + c.length);
            expect_rows(dns(events.c_str()), "[" + row + "]");
        }
    }
}

TEST(Dns, FailuresWriteOneErrorLine) {
    const char kTypeError[] = "[json.exception.type_error.302] type must be string, but is ";
    expect_error_line(
        dns(""),
        "[json.exception.parse_error.101] parse error at line 1, column 1: attempting "
        "to parse an empty input; check that your input string or stream contains "
        "the expected JSON");
    expect_error_line(dns("[{\"dns\":{}}", nullptr),
                      "[json.exception.parse_error.101] parse error at line 1, column 12: syntax "
                      "error while parsing array - unexpected end of input; expected ']'");
    // A non-text name fails once there is a row.
    expect_error_line(dns(R"([{"dns":{}}])", R"(["rrname_len",5])"),
                      std::string(kTypeError) + "number");
    expect_error_line(dns(R"({"a":{"dns":{}}})", "[null]"), std::string(kTypeError) + "null");
    // A malformed column list fails even when no row was built.
    for (const char* events : {"[]", R"([{"flow":{}}])", R"([{"dns":{}}])"}) {
        SCOPED_TRACE(events);
        expect_error_line(dns(events, "[\"rrname_len\""),
                          "[json.exception.parse_error.101] parse error at line 1, column 14: "
                          "syntax error while parsing array - unexpected end of input; expected "
                          "']'");
    }
}

}  // namespace
