// Flow features: the five counters of each event's "flow" section plus one
// indicator column per distinct "state" and "reason" text of the batch.
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "boundary/dispatch.h"
#include "boundary/frame.h"
#include "events/accessors.h"
#include "netfeat.h"

namespace netfeat {

namespace {

struct FlowRecord {
    std::uint64_t bytes_toclient;
    std::uint64_t bytes_toserver;
    std::uint64_t pkts_toclient;
    std::uint64_t pkts_toserver;
    std::uint64_t age;
    const std::string* state;  // points into the parsed event list
    const std::string* reason;
};

bool is_empty_list(const Json& events) {
    return events.is_null() || ((events.is_array() || events.is_object()) && events.empty());
}

// The listed columns: every element must be a text; duplicates merge.
std::set<std::string> listed_columns(const Json& columns) {
    std::set<std::string> listed;
    for (const Json& name : columns)
        listed.insert(name.get<std::string>());
    return listed;
}

FlowRecord read_flow_record(const Json& event) {
    const Json& flow = member_or_empty_object(event, "flow");
    FlowRecord r{};
    r.bytes_toclient = read_counter(flow, "bytes_toclient");
    r.bytes_toserver = read_counter(flow, "bytes_toserver");
    r.pkts_toclient = read_counter(flow, "pkts_toclient");
    r.pkts_toserver = read_counter(flow, "pkts_toserver");
    r.age = read_counter(flow, "age");
    r.state = &string_member_or_empty(flow, "state");
    r.reason = &string_member_or_empty(flow, "reason");
    return r;
}

void add_indicators(Json& row, const char* prefix, const std::set<std::string>& categories,
                    const std::string& value) {
    for (const std::string& c : categories)
        row[prefix + c] = value == c ? 1 : 0;
}

// Keeps exactly the listed columns: computed values where the row has them,
// the integer 0 elsewhere.
void align_to_columns(Json& row, const std::set<std::string>& listed) {
    Document aligned = Json::object();
    for (const std::string& name : listed) {
        const auto it = row.find(name);
        (*aligned)[name] = it == row.end() ? Json(0) : std::move(*it);
    }
    dismantle(row);
    row = aligned.take();
}

Json flow_rows(const char* events_text, const char* columns_text) {
    const Document parsed = parse_text(events_text);
    const Json& events = *parsed;
    if (is_empty_list(events)) {
        std::cerr << "[C++] Empty flow event list" << std::endl;
    }
    std::set<std::string> listed;
    if (columns_text != nullptr) {
        const Document columns = parse_text(columns_text);
        listed = listed_columns(*columns);
    }

    std::vector<FlowRecord> records;
    for (const Json& event : events)
        records.push_back(read_flow_record(event));

    std::set<std::string> states;
    std::set<std::string> reasons;
    for (const FlowRecord& r : records) {
        if (!r.state->empty())
            states.insert(*r.state);
        if (!r.reason->empty())
            reasons.insert(*r.reason);
    }

    Document rows = Json::array();
    for (const FlowRecord& r : records) {
        Document owned_row = Json::object();
        Json& row = *owned_row;
        row["bytes_toclient"] = r.bytes_toclient;
        row["bytes_toserver"] = r.bytes_toserver;
        row["pkts_toclient"] = r.pkts_toclient;
        row["pkts_toserver"] = r.pkts_toserver;
        row["age"] = r.age;
        add_indicators(row, "state_", states, *r.state);
        add_indicators(row, "reason_", reasons, *r.reason);
        if (!listed.empty())
            align_to_columns(row, listed);
        rows->push_back(std::move(row));
    }
    return rows.take();
}

}  // namespace

}  // namespace netfeat

int netfeat::exact::extract_flow_features_json(const char* events, const char* columns,
                                               char** out) noexcept {
    return netfeat::run_export("extract_flow_features_json", out,
                               [&] { return netfeat::flow_rows(events, columns); });
}

extern "C" NETFEAT_API int extract_flow_features_json(const char* events, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(
        "extract_flow_features_json", netfeat::fast::extract_flow_features_json,
        netfeat::exact::extract_flow_features_json, events, columns, out);
}
