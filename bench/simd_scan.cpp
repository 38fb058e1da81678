// Compiled with the machine's target flags (NETFEAT_BENCH_SIMD_FLAGS), so the
// on-demand front end, whose kernel is fixed when it is compiled, runs the
// best kernel of this CPU. Keep it the only translation unit that includes
// simdjson.h.
#include "simd_scan.h"

#include <simdjson.h>

#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace netfeat_bench {
namespace {

namespace od = simdjson::ondemand;

// Turns a simdjson error code into the std::runtime_error that scan() promises its callers. get()
// calls it for each result it unwraps, so the first value of an unexpected type ends the whole
// scan and no partial checksum is returned.
void check(simdjson::error_code error) {
    if (error != simdjson::SUCCESS) {
        throw std::runtime_error(std::string("simdjson: ") + simdjson::error_message(error));
    }
}

template <typename T>
T get(simdjson::simdjson_result<T>&& result) {
    // The check has to come first, since value_unsafe() hands out the value without testing for an
    // error. The value is then moved out because some results, such as od::document, cannot be
    // copied.
    check(result.error());
    return std::move(result).value_unsafe();
}

std::uint64_t string_length(od::value value) {
    return get<std::string_view>(value.get_string()).size();
}

// The length of a member's text as the DNS extractor measures it: a string
// unescaped, a scalar by its token, null as 0.
std::uint64_t field_text_length(od::value value) {
    // type() only peeks at the value, so it is still unread and the chosen branch can consume it.
    switch (get<od::json_type>(value.type())) {
        case od::json_type::string:
            return string_length(value);
        case od::json_type::null:
            return 0;
        case od::json_type::object:
            // Objects and arrays count by their raw text, brackets and inner spaces included: [1,
            // 2] with a comma right behind it adds 6.
            return get<std::string_view>(get<od::object>(value.get_object()).raw_json()).size();
        case od::json_type::array:
            return get<std::string_view>(get<od::array>(value.get_array()).raw_json()).size();
        default:
            return value.raw_json_token().size();
    }
}

// Folds a JSON number into 64 bits for the checksum. 200 gives 200, while -1 gives 2^64 - 1, which
// lowers a running sum by 1 because unsigned addition wraps. A value that is not a number throws.
std::uint64_t number_bits(od::value value) {
    od::number number = get<od::number>(value.get_number());
    if (number.is_uint64()) {
        return number.get_uint64();
    }
    if (number.is_int64()) {
        return static_cast<std::uint64_t>(number.get_int64());
    }
    // Goes through int64_t because converting a negative double straight to an unsigned type is
    // undefined. The fraction is dropped: -2.5 becomes -2 and then wraps.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(number.get_double()));
}

// Walks each event's members in document order and sums the flow counters and text lengths. An
// event with bytes_toclient 10, age 2 and state "new" adds 10 + 2 + 3, plus 1 for the event, so
// 16. The counters must be non-negative integers and the texts strings, or the scan throws.
std::uint64_t scan_flow(od::document& doc) {
    std::uint64_t sum = 0;
    for (auto element : get<od::array>(doc.get_array())) {
        od::object event = get<od::object>(element.get_object());
        for (auto field : event) {
            // The key is compared in its raw form, which spares unescaping it. Members passed over
            // with continue are never parsed as values; the iterator skips them.
            const od::raw_json_string key = get<od::raw_json_string>(field.key());
            if (!(key == "flow")) {
                continue;
            }
            for (auto member : get<od::object>(field.value().get_object())) {
                const od::raw_json_string name = get<od::raw_json_string>(member.key());
                if (name == "bytes_toclient" || name == "bytes_toserver" ||
                    name == "pkts_toclient" || name == "pkts_toserver" || name == "age") {
                    sum += get<std::uint64_t>(member.value().get_uint64());
                } else if (name == "state" || name == "reason") {
                    sum += string_length(get<od::value>(member.value()));
                }
            }
        }
        // Stands outside the member loop, so an event without a flow object still counts.
        ++sum;
    }
    return sum;
}

// Needs members of two objects per event, http and flow, and takes them in whichever order the
// event has them, since the loop makes a single forward pass.
std::uint64_t scan_http(od::document& doc) {
    std::uint64_t sum = 0;
    for (auto element : get<od::array>(doc.get_array())) {
        od::object event = get<od::object>(element.get_object());
        for (auto field : event) {
            const od::raw_json_string key = get<od::raw_json_string>(field.key());
            if (key == "http") {
                for (auto member : get<od::object>(field.value().get_object())) {
                    const od::raw_json_string name = get<od::raw_json_string>(member.key());
                    if (name == "http_method" || name == "url" || name == "http_user_agent" ||
                        name == "http_content_type") {
                        sum += string_length(get<od::value>(member.value()));
                    } else if (name == "status") {
                        // The status goes through number_bits(), so a negative or fractional one
                        // is accepted, unlike the byte counters below, which must fit uint64.
                        sum += number_bits(get<od::value>(member.value()));
                    }
                }
            } else if (key == "flow") {
                for (auto member : get<od::object>(field.value().get_object())) {
                    const od::raw_json_string name = get<od::raw_json_string>(member.key());
                    if (name == "bytes_toclient" || name == "bytes_toserver") {
                        sum += get<std::uint64_t>(member.value().get_uint64());
                    }
                }
            }
        }
        ++sum;
    }
    return sum;
}

// Differs from the other protocol scans in what it tolerates: a dns member that is not an object
// is skipped instead of throwing, and the four text members may have any JSON type. With rrname
// "a.com", rcode null and two answers, an event adds 5 + 0 + 2 + 1 = 8.
std::uint64_t scan_dns(od::document& doc) {
    std::uint64_t sum = 0;
    for (auto element : get<od::array>(doc.get_array())) {
        od::object event = get<od::object>(element.get_object());
        for (auto field : event) {
            const od::raw_json_string key = get<od::raw_json_string>(field.key());
            if (!(key == "dns")) {
                continue;
            }
            od::value dns = get<od::value>(field.value());
            if (get<od::json_type>(dns.type()) != od::json_type::object) {
                continue;
            }
            for (auto member : get<od::object>(dns.get_object())) {
                const od::raw_json_string name = get<od::raw_json_string>(member.key());
                if (name == "rrname" || name == "rrtype" || name == "opcode" || name == "rcode") {
                    sum += field_text_length(get<od::value>(member.value()));
                } else if (name == "answers") {
                    od::value answers = get<od::value>(member.value());
                    if (get<od::json_type>(answers.type()) == od::json_type::array) {
                        sum += get<std::size_t>(answers.count_elements());
                    }
                }
            }
            // Inside the member loop, after the type check, so events without a dns object add
            // nothing.
            ++sum;
        }
    }
    return sum;
}

// A fingerprint that is not an object, null for example, counts 0, but a hash inside an object
// must be a string.
std::uint64_t fingerprint_hash_length(od::value value) {
    if (get<od::json_type>(value.type()) != od::json_type::object) {
        return 0;
    }
    std::uint64_t sum = 0;
    for (auto member : get<od::object>(value.get_object())) {
        if (get<od::raw_json_string>(member.key()) == "hash") {
            sum += string_length(get<od::value>(member.value()));
        }
    }
    return sum;
}

// sni and version must be strings when present, whereas ja3 and ja3s go through
// fingerprint_hash_length(), which accepts other types. Each event adds 1, with or without a tls
// object.
std::uint64_t scan_tls(od::document& doc) {
    std::uint64_t sum = 0;
    for (auto element : get<od::array>(doc.get_array())) {
        od::object event = get<od::object>(element.get_object());
        for (auto field : event) {
            const od::raw_json_string key = get<od::raw_json_string>(field.key());
            if (!(key == "tls")) {
                continue;
            }
            for (auto member : get<od::object>(field.value().get_object())) {
                const od::raw_json_string name = get<od::raw_json_string>(member.key());
                if (name == "sni" || name == "version") {
                    sum += string_length(get<od::value>(member.value()));
                } else if (name == "ja3" || name == "ja3s") {
                    sum += fingerprint_hash_length(get<od::value>(member.value()));
                }
            }
        }
        ++sum;
    }
    return sum;
}

// Every member of every event: tagging re-serialises whole events, so it
// reads all of them (keys and strings unescaped, numbers parsed).
std::uint64_t visit(od::value value) {
    // Recurses through containers. Objects start at 1 and arrays at 2, so empty ones still show in
    // the checksum: {"a":[true,null]} gives 1 + 1 for the key + (2 + 1 + 3) = 8.
    switch (get<od::json_type>(value.type())) {
        case od::json_type::object: {
            std::uint64_t sum = 1;
            for (auto field : get<od::object>(value.get_object())) {
                sum += get<std::string_view>(field.unescaped_key()).size();
                sum += visit(get<od::value>(field.value()));
            }
            return sum;
        }
        case od::json_type::array: {
            std::uint64_t sum = 2;
            for (auto element : get<od::array>(value.get_array())) {
                sum += visit(get<od::value>(std::move(element)));
            }
            return sum;
        }
        case od::json_type::string:
            return string_length(value);
        case od::json_type::number:
            return number_bits(value);
        case od::json_type::boolean:
            return get<bool>(value.get_bool()) ? 1 : 0;
        case od::json_type::null:
            return value.is_null() ? 3 : 0;
    }
    // Each case above returns, so this serves only a type outside the listed ones.
    return 0;
}

// Reads the events to their end, then the labels. The labels need a parser of their own because a
// parser serves one document at a time, and events still belongs to the other one.
std::uint64_t scan_tag(od::document& events, od::parser& label_parser, const Text& labels) {
    std::uint64_t sum = 0;
    for (auto element : get<od::array>(events.get_array())) {
        sum += visit(get<od::value>(std::move(element)));
    }
    od::document doc = get<od::document>(label_parser.iterate(
        simdjson::padded_string_view(labels.c_str(), labels.size(), labels.capacity())));
    for (auto label : get<od::array>(doc.get_array())) {
        sum += number_bits(get<od::value>(std::move(label)));
    }
    return sum;
}

// The root here is an object of event lists keyed by protocol, not an array. Other keys, lists
// that are not arrays and events that are not objects are skipped.
std::uint64_t scan_summary(od::document& doc) {
    std::uint64_t sum = 0;
    // The views point into memory held by the events parser, so the set must not outlive this
    // document or the parser's next iterate().
    std::unordered_set<std::string_view> sources;
    for (auto field : get<od::object>(doc.get_object())) {
        const od::raw_json_string key = get<od::raw_json_string>(field.key());
        const bool flow = key == "flow";
        if (!flow && !(key == "http") && !(key == "dns") && !(key == "tls")) {
            continue;
        }
        od::value list = get<od::value>(field.value());
        if (get<od::json_type>(list.type()) != od::json_type::array) {
            continue;
        }
        for (auto element : get<od::array>(list.get_array())) {
            od::value event = get<od::value>(std::move(element));
            if (get<od::json_type>(event.type()) != od::json_type::object) {
                continue;
            }
            ++sum;
            for (auto member : get<od::object>(event.get_object())) {
                const od::raw_json_string name = get<od::raw_json_string>(member.key());
                if (name == "anomaly") {
                    od::value flag = get<od::value>(member.value());
                    if (get<od::json_type>(flag.type()) == od::json_type::boolean &&
                        get<bool>(flag.get_bool())) {
                        // Weights an anomaly far above an event. Three events, one of them
                        // anomalous, with two distinct flow sources give 3 + 1048576 + 2 =
                        // 1048581.
                        sum += 1 << 20;
                    }
                } else if (flow && name == "src_ip") {
                    sources.insert(get<std::string_view>(member.value().get_string()));
                }
            }
        }
    }
    return sum + sources.size();
}

}  // namespace

// Defined here so that the header needs no simdjson types. The two parsers let scan_tag() hold two
// documents at once.
struct SimdScanner::Parsers {
    od::parser events;
    od::parser labels;
};

SimdScanner::SimdScanner() : parsers_(std::make_unique<Parsers>()) {}

// Must be defined after Parsers is complete, because destroying the unique_ptr deletes it.
SimdScanner::~SimdScanner() = default;

// The input strings need spare capacity of at least simdjson's padding beyond their size,
// otherwise iterate() reports an error and this throws. The document borrows both the parser and
// the text, so one scanner can run only one scan at a time.
std::uint64_t SimdScanner::scan(Export e, const Input& input) {
    od::document doc = get<od::document>(parsers_->events.iterate(simdjson::padded_string_view(
        input.events.c_str(), input.events.size(), input.events.capacity())));
    switch (e) {
        case Export::flow:
            return scan_flow(doc);
        case Export::http:
            return scan_http(doc);
        case Export::dns:
            return scan_dns(doc);
        case Export::tls:
            return scan_tls(doc);
        case Export::tag:
            return scan_tag(doc, parsers_->labels, input.labels);
        case Export::summary:
            return scan_summary(doc);
    }
    return 0;
}

// The namespace this translation unit's on-demand code was compiled in
// (simdjson::builtin_implementation() would name the shared library's own).
#define NETFEAT_BENCH_NAME(x) #x
// The extra level makes the preprocessor expand the argument before # turns it into text; with one
// macro the result would be the argument's own name.
#define NETFEAT_BENCH_NAME_OF(x) NETFEAT_BENCH_NAME(x)
std::string simd_compiled_kernel() {
    return NETFEAT_BENCH_NAME_OF(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

std::string simd_runtime_kernel() {
    return simdjson::get_active_implementation()->name();
}

// Built from constants in the header, so it names the version compiled against.
std::string simd_version() {
    return std::to_string(simdjson::SIMDJSON_VERSION_MAJOR) + "." +
           std::to_string(simdjson::SIMDJSON_VERSION_MINOR) + "." +
           std::to_string(simdjson::SIMDJSON_VERSION_REVISION);
}

}  // namespace netfeat_bench
