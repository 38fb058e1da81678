// Column lists, one table run across the five exports that take one: the
// four extractors and the batch summary. Every row holds exactly the listed
// names (0 where the row has none); the flow extractor alone reads its list
// before the events and keeps its rows when the list names nothing.
#include <string>
#include <vector>

#include "support.h"

namespace {

using netfeat_test::call;
using netfeat_test::Call;

struct Export {
    const char* name;
    netfeat_test::Export fn;
    const char* events;               // two events (the summary: one batch)
    const char* feature;              // a column the rows compute
    std::vector<std::string> values;  // its value in each row
    const char* unshaped;             // the rows without a list
    bool error_line;                  // failures write "<name>() error: ..." to stderr
    bool list_before_events;          // the list is read even when there are no events
};

const Export kExports[] = {
    {"extract_flow_features_json",
     extract_flow_features_json,
     R"([{"flow":{"age":9,"state":"new"}},{}])",
     "age",
     {"9", "0"},
     R"([{"age":9,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,"pkts_toserver":0,)"
     R"("state_new":1},{"age":0,"bytes_toclient":0,"bytes_toserver":0,"pkts_toclient":0,)"
     R"("pkts_toserver":0,"state_new":0}])",
     true,
     true},
    {"extract_http_features_json",
     extract_http_features_json,
     R"([{"http":{"url":"/index.html"}},{}])",
     "url_len",
     {"11", "0"},
     nullptr,
     false,
     false},
    {"extract_dns_features_json",
     extract_dns_features_json,
     R"([{"dns":{"rrname":"example.com"}},{"dns":{}}])",
     "rrname_len",
     {"11.0", "0.0"},
     nullptr,
     true,
     false},
    {"extract_tls_features_json",
     extract_tls_features_json,
     R"([{"tls":{"sni":"example.com"}},{}])",
     "sni_len",
     {"11.0", "0.0"},
     nullptr,
     false,
     false},
    {"extract_meta_features_json",
     extract_meta_features_json,
     R"({"flow":[{"src_ip":"a"},{"src_ip":"b"}]})",
     "unique_src_ips",
     {"2"},
     nullptr,
     false,
     false},
};

// The rows of `x` holding exactly `names` (in byte order): the computed
// feature where listed, 0 for every other name.
std::string rows_of(const Export& x, const std::vector<std::string>& names) {
    std::string rows = "[";
    for (const std::string& value : x.values) {
        rows += rows.size() > 1 ? ",{" : "{";
        for (std::size_t i = 0; i < names.size(); ++i) {
            rows += (i == 0 ? "\"" : ",\"") + names[i] + "\":";
            rows += names[i] == x.feature ? value : "0";
        }
        rows += "}";
    }
    return rows + "]";
}

std::string null_rows(const Export& x) {
    std::string rows = "[";
    for (std::size_t i = 0; i < x.values.size(); ++i)
        rows += i == 0 ? "null" : ",null";
    return rows + "]";
}

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

TEST(ColumnLists, EveryRowHoldsExactlyTheListedNames) {
    for (const Export& x : kExports) {
        SCOPED_TRACE(x.name);
        const std::string f = x.feature;
        const struct {
            std::string columns;
            std::vector<std::string> names;
        } cases[] = {
            // A computed column keeps its value (a double stays a double, 0.0
            // included); a name that is no column is the integer 0.
            {"[" + quoted(f) + ",\"zz\"]", {f, "zz"}},
            // The list's order does not matter; duplicates have the effect of one.
            {"[\"zz\"," + quoted(f) + ",\"zz\"," + quoted(f) + "]", {f, "zz"}},
            // A single text is a one-name list; an object lists its member values.
            {quoted(f), {f}},
            {"{\"b\":" + quoted(f) + ",\"a\":\"zz\"}", {f, "zz"}},
            // Names match byte for byte; the empty text is a name too.
            {"[\"" + f + " \",\"\"]", {"", f + " "}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.columns);
            netfeat_test::expect_silent_ok(call(x.fn, x.events, c.columns.c_str()),
                                           rows_of(x, c.names));
        }
    }
}

TEST(ColumnLists, AListNamingNothingLeavesNullRowsOrTheFlowRowsAsTheyAre) {
    for (const Export& x : kExports) {
        SCOPED_TRACE(x.name);
        for (const char* columns : {"[]", "{}", "null", " [ ] "}) {
            SCOPED_TRACE(columns);
            netfeat_test::expect_silent_ok(call(x.fn, x.events, columns),
                                           x.unshaped != nullptr ? x.unshaped : null_rows(x));
        }
    }
}

TEST(ColumnLists, ANameThatIsNotATextFailsWhenThereAreRows) {
    const struct {
        const char* columns;
        const char* type;  // of the first name, in list order, that is not a text
    } cases[] = {
        {"[1]", "number"},         {"[-1]", "number"},        {"[1.5]", "number"},
        {"[true]", "boolean"},     {R"([["x"]])", "array"},   {R"([{}])", "object"},
        {R"(["x",null])", "null"}, {"[null,1]", "null"},      {"5", "number"},
        {"false", "boolean"},      {R"({"k":null})", "null"},
    };
    for (const Export& x : kExports) {
        SCOPED_TRACE(x.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.columns);
            const std::string what =
                std::string("[json.exception.type_error.302] type must be string, but is ") +
                c.type;
            netfeat_test::expect_failure(
                call(x.fn, x.events, c.columns),
                x.error_line ? std::string(x.name) + "() error: " + what + "\n" : "");
        }
    }
}

TEST(ColumnLists, WithNoRowsOnlyTheFlowExtractorLooksAtTheNames) {
    for (const Export& x : kExports) {
        if (x.values.size() < 2)
            continue;  // the summary always has its row
        SCOPED_TRACE(x.name);
        for (const char* events : {"[]", "null", "{}"}) {
            if (!x.list_before_events) {
                netfeat_test::expect_silent_ok(call(x.fn, events, "[5]"), "[]");
                continue;
            }
            netfeat_test::expect_failure(
                call(x.fn, events, "[5]"),
                "[C++] Empty flow event list\n" + std::string(x.name) +
                    "() error: [json.exception.type_error.302] type must be string, but is "
                    "number\n");
        }
    }
    // The DNS extractor gives no row for an event without a "dns" object.
    netfeat_test::expect_silent_ok(call(extract_dns_features_json, R"([{"http":{}}])", "[5]"),
                                   "[]");
}

TEST(ColumnLists, AListThatDoesNotParseFailsEvenWithNoRows) {
    for (const Export& x : kExports) {
        SCOPED_TRACE(x.name);
        for (const char* events : {x.events, "[]"}) {
            const Call c = call(x.fn, events, R"(["a",])");
            EXPECT_EQ(c.status, 1);
            EXPECT_TRUE(c.out_untouched);
            const std::string line = std::string(x.name) +
                                     "() error: [json.exception.parse_error.101] parse error at "
                                     "line 1, column 6: syntax error while parsing value - "
                                     "unexpected ']'; expected '[', '{', or a literal\n";
            if (!x.error_line)
                EXPECT_EQ(c.err, "");
            else if (x.list_before_events && std::string(events) == "[]")
                EXPECT_EQ(c.err, "[C++] Empty flow event list\n" + line);
            else
                EXPECT_EQ(c.err, line);
        }
    }
}

// What each export adds to the common rules.
TEST(ColumnLists, IndicatorsAndCountsAreColumnsLikeAnyOther) {
    const char* const flows = R"([{"flow":{"bytes_toclient":5,"age":9,"state":"new"}},)"
                              R"({"flow":{"state":"closed","reason":"timeout"}}])";
    netfeat_test::expect_silent_ok(call(extract_flow_features_json, flows,
                                        R"(["state_new","reason_timeout","bytes_toclient"])"),
                                   R"([{"bytes_toclient":5,"reason_timeout":0,"state_new":1},)"
                                   R"({"bytes_toclient":0,"reason_timeout":1,"state_new":0}])");
    // Indicator names the batch did not produce, or the bare member, are 0.
    netfeat_test::expect_silent_ok(
        call(extract_flow_features_json, flows, R"(["state_other","state","State_new"])"),
        R"([{"State_new":0,"state":0,"state_other":0},{"State_new":0,"state":0,"state_other":0}])");
    // The summary's counts of a protocol the batch lacks, or of a batch that
    // is no object, are listed as 0 like any other name.
    netfeat_test::expect_silent_ok(
        call(extract_meta_features_json, R"({"http":[{"anomaly":true},5]})",
             R"(["count_http_anomalies","count_http_total","count_tls_total"])"),
        R"([{"count_http_anomalies":1,"count_http_total":1,"count_tls_total":0}])");
    netfeat_test::expect_silent_ok(
        call(extract_meta_features_json, "[]", R"(["count_flow_total","unique_src_ips"])"),
        R"([{"count_flow_total":0,"unique_src_ips":0}])");
}

}  // namespace
