// Fast path of the DNS extractor: text lengths of four "dns" members and the
// number of answers, for every event that holds a "dns" object.
#include <algorithm>
#include <array>
#include <cstdint>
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
constexpr std::string_view kFeatureKeys[] = {
    "{\"answer_count\":", ",\"opcode_len\":", ",\"rcode_len\":", ",\"rrname_len\":",
    ",\"rrtype_len\":"};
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

bool extract_dns_features_json(const char* events, const char* columns, FastOutput& out) {
    std::vector<std::array<std::uint64_t, kFeatures>> rows;
    const bool read = for_each_event(events, [&](dom::element element) {
        std::uint64_t features[kFeatures];
        if (read_row(element, features)) {  // otherwise no DNS event: no row
            rows.emplace_back();
            std::copy(features, features + kFeatures, rows.back().begin());
        }
        return true;
    });
    if (!read)
        return false;
    // Every feature is a double holding a whole number: written with ".0".
    return write_feature_rows(out, rows, columns, kFeatureNames, kFeatureKeys,
                              [](auto& sink, const auto& row, std::size_t i) {
                                  sink.uint(row[i]);
                                  sink.put(".0");
                              });
}

}  // namespace netfeat::fast
