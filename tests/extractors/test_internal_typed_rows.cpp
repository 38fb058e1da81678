// The tables' typed writer against their JSON writer: for a batch of events
// read one by one, the typed columns (names, order, types, values) equal the
// export's rows for the events that were not rejected, with and without a
// column list; an event is rejected exactly when the export refuses it
// alone, with the export's error text as its reason; no row exactly when the
// export gives none.
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boundary/dispatch.h"
#include "extractors/feature_table.h"
#include "netfeat.h"

namespace {

using netfeat::ColumnType;
using netfeat::Table;
using netfeat::TypedColumn;
using netfeat::TypedRows;
using netfeat::Verdict;
using Ordered = nlohmann::ordered_json;

// Ties one table to its public C export and to the events run through both, so the test can loop
// over the protocols. `table` is a reference, so the entry does not own a table.
struct Protocol {
    const char* name;
    const Table& table;
    int (*exported)(const char*, const char*, char**);
    std::vector<std::string> events;
};

// Events the fast adapter reads, events it leaves to the exact path (doubles,
// big numbers, odd types), repeated members, and events each table refuses.
const std::vector<Protocol>& protocols() {
    static const std::vector<Protocol> list = {
        {"flow",
         netfeat::kFlowTable,
         extract_flow_features_json,
         {
             R"({"flow":{"bytes_toclient":10,"bytes_toserver":20,"pkts_toclient":1,"pkts_toserver":2,"age":3,"state":"new","reason":"timeout"}})",
             R"({"flow":{"bytes_toclient":18446744073709551615,"state":"closed","state":"est"}})",
             R"({"flow":{"age":-1,"state":"never"}})",
             R"({"flow":{"bytes_toclient":1.0}})",
             R"({"flow":{"state":"x","reason":5}})",
             R"({"flow":{"bytes_toserver":"7"}})",
             R"({"flow":7})",
             R"({"other":1})",
             R"({"flow":{"pkts_toclient":4,"reason":"shutdown"}})",
         }},
        {"http",
         netfeat::kHttpTable,
         extract_http_features_json,
         {
             R"({"http":{"http_method":"GET","url":"/a","status":200,"http_user_agent":"é"},"flow":{"bytes_toclient":5}})",
             R"({"http":{"status":3.7,"url":"/bb"}})",
             R"({"http":{"status":1e300}})",
             R"({"http":{"status":-4294967297}})",
             R"({"http":{"status":true}})",
             R"({"http":{"http_method":5}})",
             R"({"http":{"status":"200"}})",
             R"({"flow":{"bytes_toserver":-2}})",
             R"({"http":[]})",
             R"({})",
         }},
        {"dns",
         netfeat::kDnsTable,
         extract_dns_features_json,
         {
             R"({"dns":{"rrname":"example.org","rrtype":"A","opcode":0,"rcode":"NOERROR","answers":[1,2]}})",
             R"({"dns":{"rrname":{"a":[1,2.5]},"rrtype":-12345678901,"answers":{}}})",
             R"({"dns":{"rrname":null,"rcode":true}})",
             R"({"dns":5})",
             R"({"flow":{}})",
         }},
        {"tls",
         netfeat::kTlsTable,
         extract_tls_features_json,
         {
             R"({"tls":{"sni":"a.example","version":"TLS 1.3","ja3":{"hash":"abcd"},"ja3s":{"hash":"ef"}}})",
             R"({"tls":{"ja3":{"hash":7}}})",
             R"({"tls":{"sni":null}})",
             R"({"tls":{"ja3":"abcd","ja3s":[]}})",
             R"({"tls":"x"})",
         }},
    };
    return list;
}

// The export's result for `events` and `columns` (null for none); status 1
// leaves `rows` null.
Ordered export_rows(const Protocol& p, const std::string& events, const char* columns,
                    int& status) {
    // `out` starts null and is read only after status 0. On failure the caller gets a null
    // `Ordered` and has to look at `status` first, because the return value gives no reason.
    char* out = nullptr;
    status = p.exported(events.c_str(), columns, &out);
    if (status != 0)
        return nullptr;
    // `ordered_json` keeps members in the order they were written; the plain `json` type would
    // sort them by name and hide a wrong column order from `expect_same`. The parsed value holds
    // its own copy, so the text can be freed straight after.
    Ordered rows = Ordered::parse(out);
    free_allocated(out);
    return rows;
}

// The error text the export writes on its error line for one event.
std::string export_reason(const Protocol& p, const std::string& event) {
    // Calls the exact path directly, because it throws and the message can be caught, while the C
    // export hands back only a status. An event that does not throw gives "", which cannot pass as
    // a reason since the test also requires a rejected event's reason to be non-empty.
    char* out = nullptr;
    bool empty = false;
    try {
        netfeat::exact_rows(p.table, ("[" + event + "]").c_str(), nullptr, &out, empty);
    } catch (const std::exception& e) {
        return e.what();
    }
    free_allocated(out);
    return "";
}

// The typed columns equal the export's rows, member by member.
void expect_same(const std::vector<TypedColumn>& columns, std::size_t rows, const Ordered& json,
                 const std::string& what) {
    // A failed ASSERT leaves this function but not the calling test, which goes on with its type
    // check. The size checks come first because the loops below index rows and columns by
    // position.
    ASSERT_TRUE(json.is_array()) << what;
    ASSERT_EQ(json.size(), rows) << what;
    for (std::size_t r = 0; r < rows; ++r) {
        const Ordered& row = json[r];
        // A row written as JSON null has no members to compare, so it is accepted only when the
        // typed side has no columns either.
        if (row.is_null()) {
            EXPECT_TRUE(columns.empty()) << what;
            continue;
        }
        ASSERT_EQ(row.size(), columns.size()) << what << " row " << r;
        // `c` advances in step with the row's members, so names are compared by position: the
        // right columns in another order fail here.
        std::size_t c = 0;
        for (const auto& [name, value] : row.items()) {
            const TypedColumn& column = columns[c++];
            EXPECT_EQ(column.name, name) << what;
            switch (column.type) {
                case ColumnType::u64:
                    // The JSON parser stores a non-negative integer as unsigned. The second
                    // condition also lets a zero held as another number type through.
                    ASSERT_TRUE(value.is_number_unsigned() || value == 0) << what << " " << name;
                    EXPECT_EQ(column.u.at(r), value.get<std::uint64_t>()) << what << " " << name;
                    break;
                case ColumnType::i64:
                    // `is_number_integer` is true for unsigned numbers too, so status 200 passes
                    // as well as a negative one. The event with status -4294967297 keeps its low
                    // 32 bits and gives -1.
                    ASSERT_TRUE(value.is_number_integer()) << what << " " << name;
                    EXPECT_EQ(column.i.at(r), value.get<std::int64_t>()) << what << " " << name;
                    break;
                case ColumnType::f64:
                    EXPECT_EQ(column.d.at(r), value.get<double>()) << what << " " << name;
                    break;
            }
        }
    }
}

// The types netfeat_reader.h documents: unsigned for the flow columns and
// the HTTP byte counters, signed for the other HTTP columns, double for DNS
// and TLS.
ColumnType documented_type(const std::string& protocol, const std::string& column) {
    if (protocol == "flow")
        return ColumnType::u64;
    // `rfind` with position 0 can match only at the start, which makes it a prefix test. Any other
    // HTTP name, even one the table does not know, is expected to be signed.
    if (protocol == "http")
        return column.rfind("bytes_", 0) == 0 ? ColumnType::u64 : ColumnType::i64;
    return ColumnType::f64;
}

// Runs every protocol with each column list through both `add` overloads, which makes 4 x 3 x 2 =
// 24 combinations. Events go in one at a time and each verdict is checked against the export of
// that event alone; the accepted ones are then exported as one batch and compared with the typed
// columns.
TEST(TypedRows, EqualTheExportsRowsWithOneVerdictPerEvent) {
    // The long list mixes names from several tables with one that none of them has, so each table
    // is asked for columns that are not its own. Null means no list, which differs from the empty
    // list "[]".
    const char* lists[] = {nullptr, "[]", R"(["state_new","url_len","status","answer_count",
        "bytes_toclient","sni_len","no_such_column"])"};
    // One parser serves all events. Its next `parse` invalidates the element it returned before,
    // so each element is handed to `add` before the loop moves on.
    simdjson::dom::parser parser;
    for (const Protocol& p : protocols()) {
        for (const char* list : lists) {
            for (const bool fast : {true, false}) {
                const std::string what = std::string(p.name) + (fast ? " fast" : " exact") +
                                         " list " + (list != nullptr ? list : "none");
                TypedRows typed(p.table);
                // Collects the accepted events as the text of a JSON list. Only events with the
                // verdict `row` go in, since one refused event would make the whole batch export
                // fail.
                std::string accepted = "[";
                for (const std::string& event : p.events) {
                    std::string reason;
                    Verdict verdict;
                    if (fast) {
                        const simdjson::padded_string padded(event);
                        verdict = typed.add(parser.parse(padded).value(), event, reason);
                    } else {
                        verdict = typed.add(event, reason);
                    }
                    int status = 0;
                    const Ordered alone = export_rows(p, "[" + event + "]", nullptr, status);
                    // Each verdict has one matching outcome of the single-event export: status 1
                    // for `rejected`, status 0 with an empty list for `no_row`, and status 0 with
                    // exactly one row for `row`.
                    switch (verdict) {
                        case Verdict::rejected:
                            EXPECT_EQ(status, 1) << what << " " << event;
                            EXPECT_FALSE(reason.empty()) << event;
                            EXPECT_EQ(reason, export_reason(p, event)) << what << " " << event;
                            break;
                        case Verdict::no_row:
                            EXPECT_EQ(status, 0) << event;
                            EXPECT_EQ(alone, Ordered::array()) << what << " " << event;
                            break;
                        case Verdict::row:
                            EXPECT_EQ(status, 0) << event;
                            EXPECT_EQ(alone.size(), 1u) << what << " " << event;
                            accepted += (accepted.size() > 1 ? "," : "") + event;
                            break;
                    }
                }
                accepted += "]";
                std::vector<TypedColumn> columns;
                // Declared outside the `if` because its address is passed to `typed.columns`
                // below; it stays unused when there is no list.
                netfeat::ColumnList column_list;
                if (list != nullptr)
                    column_list = netfeat::read_column_list(list);
                typed.columns(list != nullptr ? &column_list : nullptr, columns);
                int status = 0;
                const Ordered rows = export_rows(p, accepted, list, status);
                ASSERT_EQ(status, 0) << what;
                expect_same(columns, typed.rows(), rows, what);
                // `expect_same` picks its comparison from the column's own type, so a 5 stored as
                // i64 instead of u64 would pass there. The type therefore needs this check of its
                // own.
                for (const TypedColumn& column : columns)
                    EXPECT_EQ(column.type, documented_type(p.name, column.name)) << what;
                typed.clear();
                EXPECT_EQ(typed.rows(), 0u);
            }
        }
    }
}

// An event rejected after one of its texts was read leaves no column for it.
TEST(TypedRows, ARejectedEventLeavesNoIndicator) {
    TypedRows typed(netfeat::kFlowTable);
    std::string reason;
    // The "state" text is valid and the failure comes from "reason", so by then a column for
    // "only_here" could already have been noted.
    EXPECT_EQ(typed.add(R"({"flow":{"state":"only_here","reason":5}})", reason), Verdict::rejected);
    EXPECT_EQ(reason, "[json.exception.type_error.302] type must be string, but is number");
    // The same object takes a good event after the rejection, which shows that one refused event
    // does not spoil the batch.
    EXPECT_EQ(typed.add(R"({"flow":{"state":"kept"}})", reason), Verdict::row);
    std::vector<TypedColumn> columns;
    typed.columns(nullptr, columns);
    for (const TypedColumn& column : columns)
        EXPECT_NE(column.name, "state_only_here");
    EXPECT_EQ(columns.back().name, "state_kept");
}

}  // namespace
