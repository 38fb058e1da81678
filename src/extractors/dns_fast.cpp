// Fast path of the DNS extractor: text lengths of four "dns" members and the
// number of answers, for every event that holds a "dns" object.
#include <cstring>
#include <string>
#include <vector>

#include "boundary/dispatch.h"
#include "events/fast_json.h"

namespace netfeat::fast {

namespace {

// The row's members in byte order.
const std::vector<std::string_view> kFeatureNames = {"answer_count", "opcode_len", "rcode_len",
                                                     "rrname_len", "rrtype_len"};
constexpr const char* kFeatureKeys[] = {"{\"answer_count\":", ",\"opcode_len\":", ",\"rcode_len\":",
                                        ",\"rrname_len\":", ",\"rrtype_len\":"};
constexpr std::size_t kFeatures = 5;

constexpr std::string_view kSection[] = {"dns"};
// In the order of the features.
constexpr std::string_view kDnsMembers[] = {"answers", "opcode", "rcode", "rrname", "rrtype"};

// The five features of a DNS event; false when the element is no DNS event.
bool read_row(dom::element element, std::uint64_t (&features)[kFeatures]) {
    if (element.type() != dom::element_type::OBJECT)
        return false;
    dom::element section[1];
    bool has[1];
    last_members(element.get_object().value_unsafe(), kSection, section, has);
    if (!has[0] || section[0].type() != dom::element_type::OBJECT)
        return false;
    dom::element values[kFeatures];
    bool found[kFeatures];
    last_members(section[0].get_object().value_unsafe(), kDnsMembers, values, found);
    features[0] = found[0] && values[0].type() == dom::element_type::ARRAY
                      ? array_size(values[0].get_array().value_unsafe())
                      : 0;
    for (std::size_t i = 1; i < kFeatures; ++i)
        features[i] = found[i] ? field_text_length(values[i]) : 0;
    return true;
}

}  // namespace

bool extract_dns_features_json(const char* events, const char* columns, std::string& text) {
    const std::size_t length = std::strlen(events);
    std::size_t open, close;
    if (!whole_text_array(events, length, open, close))
        return false;
    ColumnList list;
    read_column_list(columns, list);
    const ColumnShaper shaper(list, kFeatureNames);

    BatchParser parser;
    ArrayBatches batches(events, open, close, parser);
    text.push_back('[');
    std::size_t rows = 0;
    dom::array batch;
    std::string values[kFeatures];
    while (batches.next(batch)) {
        for (dom::element element : batch) {
            std::uint64_t features[kFeatures];
            if (!read_row(element, features))
                continue;  // not a DNS event: no row
            if (!list.all_strings)
                return false;
            if (rows++ != 0)
                text.push_back(',');
            if (list.given) {
                for (std::size_t i = 0; i < kFeatures; ++i) {
                    values[i].clear();
                    append_integral_double(values[i], features[i]);
                }
                shaper.append_row(text, values);
            } else {
                for (std::size_t i = 0; i < kFeatures; ++i) {
                    text.append(kFeatureKeys[i]);
                    append_integral_double(text, features[i]);
                }
                text.push_back('}');
            }
        }
    }
    if (batches.failed())
        return false;
    text.push_back(']');
    return true;
}

}  // namespace netfeat::fast
