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

constexpr std::size_t kFeatures = 7;
// The row's members in byte order.
const std::vector<std::string_view> kFeatureNames = {
    "bytes_toclient", "bytes_toserver", "content_type_len", "method_len",
    "status",         "url_len",        "user_agent_len"};
constexpr const char* kFeatureKeys[kFeatures] = {
    "{\"bytes_toclient\":", ",\"bytes_toserver\":", ",\"content_type_len\":", ",\"method_len\":",
    ",\"status\":",         ",\"url_len\":",        ",\"user_agent_len\":"};

constexpr std::string_view kSections[] = {"http", "flow"};
constexpr std::string_view kHttpMembers[] = {"http_content_type", "http_method", "url",
                                             "http_user_agent", "status"};
constexpr std::string_view kFlowMembers[] = {"bytes_toclient", "bytes_toserver"};

struct Row {
    std::uint64_t lengths[4];  // content type, method, url, user agent
    std::int64_t status;
    std::uint64_t bytes[2];
};

bool read_row(dom::element event, Row& row) {
    if (event.type() != dom::element_type::OBJECT)
        return false;
    dom::element sections[2];
    bool has[2];
    last_members(event.get_object().value_unsafe(), kSections, sections, has);
    row = Row{};
    if (has[0]) {
        if (sections[0].type() != dom::element_type::OBJECT)
            return false;
        dom::element values[5];
        bool found[5];
        last_members(sections[0].get_object().value_unsafe(), kHttpMembers, values, found);
        for (std::size_t i = 0; i < 4; ++i) {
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
                    row.status = low_32_bits(values[4]);
                    break;
                case dom::element_type::BOOL:
                    row.status = values[4].get_bool().value_unsafe() ? 1 : 0;
                    break;
                default:
                    return false;  // doubles and the types that fail
            }
        }
    }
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

void append_row(std::string& text, const Row& r) {
    text.append(kFeatureKeys[0]);
    append_uint(text, r.bytes[0]);
    text.append(kFeatureKeys[1]);
    append_uint(text, r.bytes[1]);
    text.append(kFeatureKeys[2]);
    append_uint(text, r.lengths[0]);
    text.append(kFeatureKeys[3]);
    append_uint(text, r.lengths[1]);
    text.append(kFeatureKeys[4]);
    append_int(text, r.status);
    text.append(kFeatureKeys[5]);
    append_uint(text, r.lengths[2]);
    text.append(kFeatureKeys[6]);
    append_uint(text, r.lengths[3]);
    text.push_back('}');
}

void append_shaped_row(std::string& text, const Row& r, const ColumnShaper& shaper) {
    std::string values[kFeatures];
    append_uint(values[0], r.bytes[0]);
    append_uint(values[1], r.bytes[1]);
    append_uint(values[2], r.lengths[0]);
    append_uint(values[3], r.lengths[1]);
    append_int(values[4], r.status);
    append_uint(values[5], r.lengths[2]);
    append_uint(values[6], r.lengths[3]);
    shaper.append_row(text, values);
}

}  // namespace

bool extract_http_features_json(const char* events, const char* columns, std::string& text) {
    const std::size_t length = std::strlen(events);
    std::size_t open, close;
    if (!whole_text_array(events, length, open, close))
        return false;
    // The rows are written as they are read; a column list must therefore be
    // known first. Its failures only count with rows, checked below.
    ColumnList list;
    read_column_list(columns, list);
    const ColumnShaper shaper(list, kFeatureNames);

    BatchParser parser;
    ArrayBatches batches(events, open, close, parser);
    text.push_back('[');
    std::size_t rows = 0;
    dom::array batch;
    while (batches.next(batch)) {
        for (dom::element event : batch) {
            Row r;
            if (!read_row(event, r) || !list.all_strings)
                return false;
            if (rows++ != 0)
                text.push_back(',');
            if (list.given)
                append_shaped_row(text, r, shaper);
            else
                append_row(text, r);
        }
    }
    if (batches.failed())
        return false;
    text.push_back(']');
    return true;
}

}  // namespace netfeat::fast
