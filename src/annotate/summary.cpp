// Batch summary: events and anomalies per protocol, and the number of
// distinct source addresses among the flow events.
#include <cstdint>
#include <set>
#include <string>

#include "boundary/dispatch.h"
#include "boundary/frame.h"
#include "events/accessors.h"
#include "netfeat.h"

namespace netfeat {

namespace {

// Only an "anomaly" member that is the boolean true flags an event.
bool is_flagged(const Json& event) {
    const auto it = event.find("anomaly");
    return it != event.end() && it->is_boolean() && it->get<bool>();
}

void count_protocol(Json& row, const std::string& protocol, const Json& list) {
    std::int32_t total = 0;
    std::int32_t anomalies = 0;
    for (const Json& event : list) {
        if (!event.is_object())
            continue;
        ++total;
        if (is_flagged(event))
            ++anomalies;
    }
    row["count_" + protocol + "_total"] = total;
    row["count_" + protocol + "_anomalies"] = anomalies;
}

std::int32_t distinct_source_addresses(const Json& batch) {
    const auto flow = batch.find("flow");
    if (flow == batch.end() || !flow->is_array())
        return 0;
    std::set<std::string> addresses;
    for (const Json& event : *flow) {
        if (!event.is_object())
            continue;
        const auto src = event.find("src_ip");
        if (src != event.end())
            addresses.insert(src->get<std::string>());  // non-text raises 302
    }
    return static_cast<std::int32_t>(addresses.size());
}

Json summary_rows(const char* batch_text, const char* columns_text) {
    const Document parsed = parse_text(batch_text);
    const Json& batch = *parsed;
    // "unique_src_ips" is always set, so the row is an object either way;
    // starting it as one keeps a failed allocation in operator[] from
    // leaving a half-made value behind.
    Document owned_row = Json::object();
    Json& row = *owned_row;
    if (batch.is_object()) {
        for (const char* protocol : kProtocols) {
            const auto list = batch.find(protocol);
            if (list != batch.end())
                count_protocol(row, protocol, *list);
        }
    }
    row["unique_src_ips"] = batch.is_object() ? distinct_source_addresses(batch) : 0;
    if (columns_text != nullptr) {
        const Document columns = parse_text(columns_text);
        apply_column_list_to_row(row, *columns);
    }
    Document rows = Json::array();
    rows->push_back(std::move(row));
    return rows.take();
}

}  // namespace

}  // namespace netfeat

int netfeat::exact::extract_meta_features_json(const char* batch, const char* columns,
                                               char** out) noexcept {
    return netfeat::run_export(nullptr, out, [&] { return netfeat::summary_rows(batch, columns); });
}

extern "C" NETFEAT_API int extract_meta_features_json(const char* batch, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_meta_features_json,
                                    netfeat::exact::extract_meta_features_json, batch, columns,
                                    out);
}
