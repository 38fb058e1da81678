// Batch summary: events and anomalies per protocol, and the number of
// distinct source addresses among the flow events.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "annotate/summary.h"
#include "events/accessors.h"
#include "netfeat.h"

namespace netfeat {

namespace {

// Only an "anomaly" member that is the boolean true flags an event.
bool is_flagged(const Json& event) {
    const auto it = event.find("anomaly");
    return it != event.end() && it->is_boolean() && it->get<bool>();
}

// Counts are added to the caller's variables, so both must start at zero. Elements that are not
// objects add to neither count, which keeps anomalies at or below total.
void count_protocol(const Json& list, std::int32_t& total, std::int32_t& anomalies) {
    for (const Json& event : list) {
        if (!event.is_object())
            continue;
        ++total;
        if (is_flagged(event))
            ++anomalies;
    }
}

// The set compares addresses as exact strings, so two spellings of one address count twice and an
// empty text counts as an address. Flow events without "src_ip" add nothing.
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

}  // namespace

// The batch is parsed and counted before the column list is read, so a bad batch fails first. The
// out pointer is passed on only in the last step, after every step that can raise on bad input.
int summary_rows(const char* batch_text, const char* columns_text, char** out) {
    const Document parsed = parse_text(batch_text);
    const Json& batch = *parsed;
    SummaryCounts counts;
    if (batch.is_object()) {
        for (std::size_t p = 0; p < 4; ++p) {
            const auto list = batch.find(kProtocols[p]);
            if (list == batch.end())
                continue;
            std::int32_t total = 0;
            std::int32_t anomalies = 0;
            count_protocol(*list, total, anomalies);
            // Set for a member that is merely there, even an empty list, so its two columns appear
            // as 0 instead of being left out.
            counts.present[p] = true;
            counts.total[p] = total;
            counts.anomalies[p] = anomalies;
        }
        counts.addresses = distinct_source_addresses(batch);
    }
    ColumnList list;
    if (columns_text != nullptr) {
        const Document columns = parse_text(columns_text);
        list = read_column_list(*columns, true);
    }
    FastOutput result;
    write_summary(counts, list, result);
    return result.hand_out(out);
}

void write_summary(const SummaryCounts& counts, const ColumnList& list, FastOutput& out) {
    // The row's members in byte order.
    static constexpr std::size_t kInNameOrder[] = {2, 0, 1, 3};  // dns, flow, http, tls
    std::vector<Column> columns;
    std::vector<std::uint64_t> slots;
    auto add = [&](std::string name, std::int64_t value) {
        // The column takes slots.size() as its index before the value is pushed, so these two
        // statements must keep their order. With only flow present, 3 events and 1 anomaly, slots
        // 0, 1 and 2 hold 1, 3 and the address count.
        columns.push_back(
            Column{std::move(name), Source::int64, static_cast<std::uint32_t>(slots.size()), 0});
        slots.push_back(static_cast<std::uint64_t>(value));
    };
    for (const std::size_t p : kInNameOrder) {
        if (!counts.present[p])
            continue;
        add(std::string("count_") + kProtocols[p] + "_anomalies", counts.anomalies[p]);
        add(std::string("count_") + kProtocols[p] + "_total", counts.total[p]);
    }
    add("unique_src_ips", counts.addresses);
    fast::write_rows(out, shape_columns(columns, list, false), slots, slots.size());
}

}  // namespace netfeat
