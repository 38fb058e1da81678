// Fast path of anomaly tagging: every event is parsed with simdjson and
// written back in the exact path's serialised form with its "anomaly" flag.
#include <cstring>
#include <string>

#include "annotate/tag.h"
#include "events/fast_parse.h"
#include "events/fast_write.h"

namespace netfeat::fast {

namespace {

// The flag of a label, as the exact path reads it; false for a label type
// the exact path rejects.
bool label_flag(dom::element label, bool& flag) {
    switch (label.type()) {
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
            flag = low_32_bits(label) == -1;
            return true;
        case dom::element_type::DOUBLE: {
            // Truncated toward zero, a double reads as -1 exactly in (-2, -1].
            const double d = label.get_double().value_unsafe();
            flag = d > -2.0 && d <= -1.0;
            return true;
        }
        case dom::element_type::BOOL:
            flag = false;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool tag_anomalies_json(const char* events, const char* labels, FastOutput& out) {
    const std::size_t labels_length = std::strlen(labels);
    std::size_t labels_open, labels_close;
    if (!whole_text_array(labels, labels_length, labels_open, labels_close))
        return false;
    BatchParser label_parser;
    dom::element label_root;
    if (!label_parser.parse(labels + labels_open, labels_close - labels_open + 1, label_root) ||
        label_root.type() != dom::element_type::ARRAY)
        return false;
    const dom::array label_list = label_root.get_array().value_unsafe();
    auto label = label_list.begin();
    const auto labels_end = label_list.end();

    const std::size_t length = std::strlen(events);
    std::size_t open, close;
    if (!whole_text_array(events, length, open, close))
        return false;
    // The events come back with a few bytes more each: start near that size.
    ByteBuffer text;
    text.reserve(length + length / 16 + 64);
    ParserLease parser;
    ArrayBatches batches(events, open, close, *parser);
    CanonicalWriter writer(text);
    text.push_back('[');
    bool first = true;
    dom::array batch;
    while (batches.next(batch)) {
        for (dom::element event : batch) {
            if (label == labels_end)
                return false;  // lengths differ
            bool flag;
            if (!label_flag(*label, flag))
                return false;
            ++label;
            if (!first)
                text.push_back(',');
            first = false;
            if (event.type() == dom::element_type::OBJECT)
                writer.object_with_flag(event.get_object().value_unsafe(), flag);
            else if (event.type() == dom::element_type::NULL_VALUE)
                text.append(flag ? "{\"anomaly\":true}" : "{\"anomaly\":false}");
            else
                return false;
        }
    }
    if (batches.failed() || label != labels_end)
        return false;
    text.push_back(']');
    const std::string_view result = text.view();
    write_exact(out, [&](auto& sink) { sink.put(result); });
    return true;
}

}  // namespace netfeat::fast
