// libFuzzer target comparing the two paths of one export, chosen at build
// time by NETFEAT_FUZZ_EXPORT (the export's name). The input is split as in
// fuzz_export.cpp: the bytes before the first NUL are the first text, those
// after it (up to a further NUL) the second; without a NUL the extractors get
// no column list and tag_anomalies_json the labels [-1].
//
// Stops on any difference: when the fast path handles an input, the exact
// path must succeed with the very same text; and the exported function
// (fast path first) must give the exact path's status, *out and text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "boundary/dispatch.h"
#include "netfeat.h"

namespace {

#define NETFEAT_STRINGIFY2(x) #x
#define NETFEAT_STRINGIFY(x) NETFEAT_STRINGIFY2(x)

constexpr std::string_view kExport = NETFEAT_STRINGIFY(NETFEAT_FUZZ_EXPORT);
constexpr bool kIsTag = kExport == "tag_anomalies_json";

[[noreturn]] void differs(const char* what) {
    std::fprintf(stderr, "the paths of %s differ: %s\n", kExport.data(), what);
    std::abort();
}

struct Outcome {
    int status;
    bool out_untouched;
    std::string text;
};

Outcome run(netfeat::ExactPath fn, const char* first, const char* second) {
    static char sentinel;
    char* out = &sentinel;
    Outcome o{fn(first, second, &out), out == &sentinel, ""};
    if (!o.out_untouched && out != nullptr) {
        o.text = out;
        free_allocated(out);
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string first = input.substr(0, nul);
    std::string second_text;
    const char* second = kIsTag ? "[-1]" : nullptr;
    if (nul != std::string::npos) {
        second_text = input.substr(nul + 1);
        second_text = second_text.substr(0, second_text.find('\0'));
        second = second_text.c_str();
    }

    const Outcome exact = run(netfeat::exact::NETFEAT_FUZZ_EXPORT, first.c_str(), second);
    const Outcome both = run(::NETFEAT_FUZZ_EXPORT, first.c_str(), second);
    if (both.status != exact.status || both.out_untouched != exact.out_untouched ||
        both.text != exact.text)
        differs("the exported function and the exact path");

    netfeat::FastOutput fast;
    bool handled = false;
    try {
        handled = netfeat::fast::NETFEAT_FUZZ_EXPORT(first.c_str(), second, fast);
    } catch (...) {
        handled = false;
    }
    if (handled) {
        char* block = fast.take_block();
        const std::string text = block != nullptr ? block : "";
        std::free(block);
        if (exact.status != 0 || text != exact.text)
            differs("the fast path handled an input the exact path answers otherwise");
    }
    return 0;
}
