// Fast path of the HTTP extractor: four text lengths, the status and the
// flow's byte counters of every event, written straight into the rows.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/dispatch.h"
#include "events/fast_json.h"

namespace netfeat::fast {

namespace {

// One more than the highest index write_feature handles; the names and keys below must have as
// many entries.
constexpr std::size_t kFeatures = 7;
// The row's members in byte order.
const std::vector<std::string_view> kFeatureNames = {
    "bytes_toclient", "bytes_toserver", "content_type_len", "method_len",
    "status",         "url_len",        "user_agent_len"};
// The first key carries the row's opening brace and the others their comma, so these texts fit
// only a full row written in this order.
constexpr std::string_view kFeatureKeys[kFeatures] = {
    "{\"bytes_toclient\":", ",\"bytes_toserver\":", ",\"content_type_len\":", ",\"method_len\":",
    ",\"status\":",         ",\"url_len\":",        ",\"user_agent_len\":"};

constexpr std::string_view kSections[] = {"http", "flow"};
// The first four follow the order of Row::lengths, and the status must stay last, at index 4,
// where read_row looks for it.
constexpr std::string_view kHttpMembers[] = {"http_content_type", "http_method", "url",
                                             "http_user_agent", "status"};
constexpr std::string_view kFlowMembers[] = {"bytes_toclient", "bytes_toserver"};

// Grouped by how the values are read, not by output order; write_feature maps one to the other.
struct Row {
    std::uint64_t lengths[4];  // content type, method, url, user agent
    std::int64_t status;
    std::uint64_t bytes[2];
};

// The two sections are read independently. A missing section or member leaves zeros, while one
// present with an unexpected type declines the event, and with it the whole call.
bool read_row(dom::element event, Row& row) {
    if (event.type() != dom::element_type::OBJECT)
        return false;
    dom::element sections[2];
    bool has[2];
    last_members(event.get_object().value_unsafe(), kSections, sections, has);
    // Clears the caller's uninitialised row, so everything skipped below reads as 0.
    row = Row{};
    if (has[0]) {
        if (sections[0].type() != dom::element_type::OBJECT)
            return false;
        dom::element values[5];
        bool found[5];
        last_members(sections[0].get_object().value_unsafe(), kHttpMembers, values, found);
        for (std::size_t i = 0; i < 4; ++i) {
            // Only absence is skipped. A member that is present as null goes on to the type check
            // and declines.
            if (!found[i])
                continue;
            if (values[i].type() != dom::element_type::STRING)
                return false;
            row.lengths[i] = values[i].get_string().value_unsafe().size();
        }
        if (found[4]) {
            switch (values[4].type()) {
                case dom::element_type::INT64:
                case dom::element_type::UINT64:
                    // simdjson reports integers above the signed 64-bit range as UINT64, so both
                    // types are needed to cover all integers it can hold.
                    row.status = low_32_bits(values[4]);
                    break;
                case dom::element_type::BOOL:
                    row.status = values[4].get_bool().value_unsafe() ? 1 : 0;
                    break;
                default:
                    // Nulls, texts, arrays and objects end up here too; none of them is quietly
                    // taken as 0.
                    return false;  // doubles and the types that fail
            }
        }
    }
    // Runs even when the "http" section is missing, so such an event can still give a row with its
    // byte counters and zero lengths.
    if (has[1]) {
        if (sections[1].type() != dom::element_type::OBJECT)
            return false;
        dom::element values[2];
        bool found[2];
        last_members(sections[1].get_object().value_unsafe(), kFlowMembers, values, found);
        for (std::size_t i = 0; i < 2; ++i) {
            if (found[i] && !counter_value(values[i], row.bytes[i]))
                return false;
        }
    }
    return true;
}

// The value of feature i of a row, in the order of kFeatureNames.
template <class Sink>
void write_feature(Sink& sink, const Row& r, std::size_t i) {
    // The index counts output columns, not fields of Row. For example 5 is "url_len", which is
    // stored in lengths[2] because the url is third in kHttpMembers.
    switch (i) {
        case 0:
            sink.uint(r.bytes[0]);
            break;
        case 1:
            sink.uint(r.bytes[1]);
            break;
        case 2:
            sink.uint(r.lengths[0]);
            break;
        case 3:
            sink.uint(r.lengths[1]);
            break;
        case 4:
            sink.int64(r.status);
            break;
        case 5:
            sink.uint(r.lengths[2]);
            break;
        // Index 6, the user agent. A new feature needs its own case, or it would repeat this
        // value.
        default:
            sink.uint(r.lengths[3]);
            break;
    }
}

}  // namespace

// One event that read_row refuses discards the rows collected so far and declines the call. The
// column list is used only after all events are read, matching Listing::with_rows in kHttpTable.
bool extract_http_features_json(const char* events, const char* columns, FastOutput& out) {
    std::vector<Row> rows;
    const bool read = for_each_event(events, [&](dom::element event) {
        Row r;
        if (!read_row(event, r))
            return false;
        // The row is a copy made of numbers alone, so it does not depend on the parsed event after
        // the callback returns.
        rows.push_back(r);
        return true;
    });
    if (!read)
        return false;
    return write_feature_rows(
        out, rows, columns, kFeatureNames, kFeatureKeys,
        [](auto& sink, const Row& r, std::size_t i) { write_feature(sink, r, i); });
}

}  // namespace netfeat::fast
