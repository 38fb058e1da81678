// Fast path of the TLS extractor: byte lengths of the server name, the
// version and the two fingerprint hashes of every event.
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
const std::vector<std::string_view> kFeatureNames = {"ja3_len", "ja3s_len", "sni_len",
                                                     "version_len"};
// The opening brace belongs to the first key and a comma to each later one, so the keys must be
// written all together and in order.
constexpr std::string_view kFeatureKeys[] = {
    "{\"ja3_len\":", ",\"ja3s_len\":", ",\"sni_len\":", ",\"version_len\":"};
// Features 0 and 1 are hashes inside objects, 2 and 3 are plain texts; the two loops of read_row
// rely on that split.
constexpr std::size_t kFeatures = 4;

constexpr std::string_view kSection[] = {"tls"};
// In the order of the features.
constexpr std::string_view kTlsMembers[] = {"ja3", "ja3s", "sni", "version"};
constexpr std::string_view kHash[] = {"hash"};

// Fills one length per feature, in output order. It returns false for a value it leaves to the
// exact path, which then takes over the whole call.
bool read_row(dom::element event, std::uint64_t (&features)[kFeatures]) {
    if (event.type() != dom::element_type::OBJECT)
        return false;
    dom::element section[1];
    bool has[1];
    last_members(event.get_object().value_unsafe(), kSection, section, has);
    // Done before the first successful return, because the caller's array is uninitialised and an
    // event without the section must give four zeros.
    for (std::uint64_t& f : features)
        f = 0;
    if (!has[0])
        return true;
    if (section[0].type() != dom::element_type::OBJECT)
        return false;
    dom::element values[kFeatures];
    bool found[kFeatures];
    last_members(section[0].get_object().value_unsafe(), kTlsMembers, values, found);
    for (std::size_t i = 0; i < 2; ++i) {  // fingerprints: read only from objects
        // Unlike the texts below, a fingerprint of another type counts as 0 instead of declining,
        // as Rule::hash_length asks. So a "ja3" of {"hash":"abcd"} gives 4, while a "ja3" of
        // "abcd" or null gives 0.
        if (!found[i] || values[i].type() != dom::element_type::OBJECT)
            continue;
        dom::element hash[1];
        bool has_hash[1];
        last_members(values[i].get_object().value_unsafe(), kHash, hash, has_hash);
        if (!has_hash[0])
            continue;
        // Inside an object the rule is stricter: a hash that is present but not a text, such as 7
        // or null, declines.
        if (hash[0].type() != dom::element_type::STRING)
            return false;
        features[i] = hash[0].get_string().value_unsafe().size();
    }
    // Here absence alone gives 0; a null or a number declines.
    for (std::size_t i = 2; i < kFeatures; ++i) {
        if (!found[i])
            continue;
        if (values[i].type() != dom::element_type::STRING)
            return false;
        // Counts the bytes of the unescaped text, so an escape sequence counts as the character it
        // stands for.
        features[i] = values[i].get_string().value_unsafe().size();
    }
    return true;
}

}  // namespace

// Collects all rows before writing any, so a refused event declines the call without output. The
// column list goes unread to write_feature_rows.
bool extract_tls_features_json(const char* events, const char* columns, FastOutput& out) {
    std::vector<std::array<std::uint64_t, kFeatures>> rows;
    const bool read = for_each_event(events, [&](dom::element element) {
        std::uint64_t features[kFeatures];
        if (!read_row(element, features))
            return false;
        rows.emplace_back();
        // The values are copied into a std::array because a built-in array cannot be a vector's
        // element type.
        std::copy(features, features + kFeatures, rows.back().begin());
        return true;
    });
    if (!read)
        return false;
    // Every feature is a double holding a whole number: written with ".0".
    return write_feature_rows(out, rows, columns, kFeatureNames, kFeatureKeys,
                              [](auto& sink, const auto& row, std::size_t i) {
                                  // A length of 32 comes out as 32.0 and an absent text as 0.0,
                                  // with no floating-point formatting involved.
                                  sink.uint(row[i]);
                                  sink.put(".0");
                              });
}

}  // namespace netfeat::fast
