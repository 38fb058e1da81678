// libFuzzer target for one export, chosen at build time by
// NETFEAT_FUZZ_EXPORT. The input is split at its first NUL byte: the bytes
// before it are the first text, those after it (up to a further NUL, where a
// C text would end) the second. Without a NUL the extractors get no column
// list and tag_anomalies_json gets the labels [-1].
//
// Besides the sanitizers' own findings, the target stops on any broken
// promise of the C interface: a status outside the table, *out written when
// it must not be, a result that is not compact JSON of the right shape, or a
// result that differs from the exact path's (the export first tries a fast
// path, which must give exactly what the exact path gives, or decline).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "boundary/dispatch.h"
#include "netfeat.h"

namespace {

#define NETFEAT_STRINGIFY2(x) #x
#define NETFEAT_STRINGIFY(x) NETFEAT_STRINGIFY2(x)

constexpr std::string_view kExport = NETFEAT_STRINGIFY(NETFEAT_FUZZ_EXPORT);
constexpr bool kIsTag = kExport == "tag_anomalies_json";

// Stops the run with a finding that libFuzzer records as a crash.
[[noreturn]] void broken(const char* promise) {
    std::fprintf(stderr, "broken promise of %s: %s\n", kExport.data(), promise);
    std::abort();
}

struct Outcome {
    int status;
    std::string text;  // the result text with status 0
};

using Export = int (*)(const char*, const char*, char**);

Outcome call_once(Export fn, const char* first, const char* second) {
    static char sentinel;
    char* out = &sentinel;
    const int status = fn(first, second, &out);
    Outcome o{status, ""};
    switch (status) {
        case 0:
            if (out == &sentinel || out == nullptr)
                broken("status 0 without a result buffer");
            o.text = out;
            free_allocated(out);
            break;
        case 1:
        case 3:
            if (out != &sentinel)
                broken("*out written with status 1 or 3");
            if (status == 3 && !kIsTag)
                broken("status 3 from an extractor");
            break;
        case 2:
            // Only tag_anomalies_json has a status 2 of its own (an argument
            // that is not an array, *out untouched); otherwise the result
            // buffer could not be allocated and *out is null.
            if (!(out == nullptr || (kIsTag && out == &sentinel)))
                broken("status 2 with *out neither null nor untouched");
            break;
        default:
            broken("status outside 0..3");
    }
    return o;
}

void check_result(const std::string& text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const std::exception&) {
        broken("result is not JSON");
    }
    if (!doc.is_array())
        broken("result is not an array");
    if (doc.dump() != text)
        broken("result is not compact JSON as the serialiser writes it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string first = input.substr(0, split);
    const bool has_second = split != std::string::npos;
    // c_str() semantics: a second NUL ends the second text.
    const std::string second = has_second ? std::string(input.c_str() + split + 1) : "";
    const char* second_text = has_second ? second.c_str() : (kIsTag ? "[-1]" : nullptr);

    const Outcome o = call_once(NETFEAT_FUZZ_EXPORT, first.c_str(), second_text);
    if (o.status == 0)
        check_result(o.text);
    const Outcome exact =
        call_once(netfeat::exact::NETFEAT_FUZZ_EXPORT, first.c_str(), second_text);
    if (exact.status != o.status || exact.text != o.text)
        broken("the export and its exact path gave different results");
    return 0;
}
