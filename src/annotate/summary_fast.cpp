// Fast path of the batch summary: walks the batch object's members itself,
// streams the four protocol lists batch by batch through simdjson, and counts.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "annotate/summary.h"
#include "events/accessors.h"
#include "events/columns.h"
#include "events/fast_parse.h"
#include "netfeat.h"

namespace netfeat::fast {

namespace {

// The index runs in the order of kProtocols, so position p means the same protocol in `counts`
// here and in the arrays of SummaryCounts.
constexpr std::size_t kProtocolCount = 4;

// The tally of one protocol list. `present` keeps an empty list apart from an absent one, since
// both have a total of 0.
struct Counts {
    bool present = false;
    std::uint64_t total = 0;
    std::uint64_t anomalies = 0;
};

// The order fixes the slots in count_list: index 0 is the anomaly flag, index 1 the source
// address.
constexpr std::string_view kMembers[] = {"anomaly", "src_ip"};

// Counts one protocol list, the array opening at `open`, and sets `end` just
// past it; false when it is not read with certainty. Only a flow event's
// "src_ip" counts as a source address.
bool count_list(const char* text, std::size_t length, std::size_t open, bool is_flow,
                BatchParser& parser, Counts& counts, std::unordered_set<std::string>& addresses,
                std::size_t& end) {
    ArrayBatches batches(text, open, ArrayBatches::EndUnknown{length}, parser);
    dom::array batch;
    while (batches.next(batch)) {
        for (dom::element event : batch) {
            // Elements that are not objects stay out of the total: [{},7,null] counts one event.
            if (event.type() != dom::element_type::OBJECT)
                continue;
            ++counts.total;
            dom::element values[2];
            bool found[2];
            last_members(event.get_object().value_unsafe(), kMembers, values, found);
            // A flow event without the member adds no address, but a present value that is not a
            // string, null included, declines the whole input.
            if (is_flow && found[1]) {
                if (values[1].type() != dom::element_type::STRING)
                    return false;
                // The set owns a copy, because simdjson's strings live in parser buffers that a
                // later parse reuses. Repeated addresses collapse into one entry.
                addresses.emplace(values[1].get_string().value_unsafe());
            }
            // Only a JSON true counts; 1 or "true" leaves the event in the total without marking
            // an anomaly.
            if (found[0] && values[0].type() == dom::element_type::BOOL &&
                values[0].get_bool().value_unsafe())
                ++counts.anomalies;
        }
    }
    // The closing bracket is not known when the walk starts, so its position is taken only after
    // the loop.
    end = batches.close() + 1;
    return !batches.failed();
}

// Returns `length` when only space is left, so callers test the bound before they read a
// character.
std::size_t skip_space(const char* text, std::size_t length, std::size_t pos) {
    while (pos < length && is_json_space(text[pos]))
        ++pos;
    return pos;
}

}  // namespace

// For {"flow":[{"src_ip":"a","anomaly":true},{"src_ip":"a"}]} the flow total is 2, with 1 anomaly
// and 1 address. Nothing goes into `out` until the whole batch and the column list have been
// accepted, so a decline leaves no partial row.
bool extract_meta_features_json(const char* batch, const char* columns, FastOutput& out) {
    const std::size_t length = std::strlen(batch);
    std::size_t pos = skip_space(batch, length, 0);
    if (pos >= length || batch[pos] != '{')
        return false;
    // Keys and values are parsed apart from the object that holds them, one
    // level less deep than in the whole text.
    ParserLease lease(NETFEAT_MAX_DEPTH - 1);
    BatchParser& parser = *lease;
    Counts counts[kProtocolCount];
    std::unordered_set<std::string> addresses;
    pos = skip_space(batch, length, pos + 1);
    if (pos < length && batch[pos] == '}') {
        ++pos;
    } else {
        for (;;) {
            // This also declines a trailing comma: after the comma in {"a":1,} the next character
            // is a brace, not a quote.
            if (pos >= length || batch[pos] != '"')
                return false;
            const std::size_t key_end = value_end(batch, length, pos);
            dom::element key_element;
            if (key_end == std::string_view::npos ||
                !parser.parse(batch + pos, key_end - pos, key_element) ||
                key_element.type() != dom::element_type::STRING)
                return false;
            const std::string key(key_element.get_string().value_unsafe());
            pos = skip_space(batch, length, key_end);
            if (pos >= length || batch[pos] != ':')
                return false;
            const std::size_t value = skip_space(batch, length, pos + 1);
            int protocol = -1;
            for (std::size_t p = 0; p < kProtocolCount; ++p) {
                if (key == kProtocols[p])
                    protocol = static_cast<int>(p);
            }
            std::size_t end = 0;
            if (protocol >= 0) {
                Counts& c = counts[protocol];
                // A repeated list: the last one counts. Lists other than
                // arrays are left to the exact path too.
                if (c.present || value >= length || batch[value] != '[')
                    return false;
                c.present = true;
                // Index 0 is flow in kProtocols, the one list whose addresses are gathered.
                if (!count_list(batch, length, value, protocol == 0, parser, c, addresses, end))
                    return false;
            } else {
                // Other members add nothing to the row but are still parsed, so that malformed
                // JSON inside them declines instead of being skipped over. The `end == value` test
                // catches a missing value.
                end = value_end(batch, length, value);
                dom::element ignored;
                if (end == std::string_view::npos || end == value ||
                    !parser.parse(batch + value, end - value, ignored))
                    return false;
            }
            pos = skip_space(batch, length, end);
            if (pos < length && batch[pos] == ',') {
                pos = skip_space(batch, length, pos + 1);
                continue;
            }
            if (pos < length && batch[pos] == '}') {
                ++pos;
                break;
            }
            return false;
        }
    }
    // Anything but space after the closing brace means the text is not a single JSON object.
    if (skip_space(batch, length, pos) != length)
        return false;

    const ColumnList list = read_column_list(columns);
    if (!list.all_strings)
        return false;
    SummaryCounts result;
    for (std::size_t p = 0; p < kProtocolCount; ++p) {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        // A total above 2^31 - 1 is left to the exact path. Anomalies need no test of their own,
        // since each one was also counted in the total.
        if (counts[p].total > kMax)
            return false;
        result.present[p] = counts[p].present;
        result.total[p] = static_cast<std::int64_t>(counts[p].total);
        result.anomalies[p] = static_cast<std::int64_t>(counts[p].anomalies);
    }
    result.addresses = static_cast<std::int64_t>(addresses.size());
    write_summary(result, list, out);
    return true;
}

}  // namespace netfeat::fast
