#include "library.h"

#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common.h"
#include "timing.h"

namespace nfcli {

Result Library::call(Export fn, const char* first, const char* second) {
    // The tool calls only the exports that write nothing on the error
    // stream (tagging and the summary): nothing is redirected around them.
    Result r;
    char* out = nullptr;
    CallClock& clock = library_clock();
    const double cpu_before = thread_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    r.status = fn(first, second, &out);
    clock.wall +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    clock.cpu += thread_cpu_seconds() - cpu_before;
    ++clock.calls;
    clock.bytes += std::strlen(first);
    if (r.status == 0)
        r.out.reset(out);
    return r;
}

const char* export_name(Export fn) {
    if (fn == extract_flow_features_json)
        return "extract_flow_features_json";
    if (fn == extract_http_features_json)
        return "extract_http_features_json";
    if (fn == extract_dns_features_json)
        return "extract_dns_features_json";
    if (fn == extract_tls_features_json)
        return "extract_tls_features_json";
    if (fn == tag_anomalies_json)
        return "tag_anomalies_json";
    if (fn == extract_meta_features_json)
        return "extract_meta_features_json";
    return "libnetfeat";
}

std::string failure_reason(Export fn) {
    // Tagging and the summary give no reason; for a line that is valid JSON
    // the summary's failure is a member of a type it cannot read.
    if (fn == extract_meta_features_json)
        return "extract_meta_features_json() rejected it (status 1, no reason given): a member "
               "of a type the summary cannot read, such as a flow \"src_ip\" that is not a text";
    return std::string(export_name(fn)) + "() rejected it (status 1, no reason given)";
}

[[noreturn]] void library_gave_up(Export fn, const Result& r) {
    std::string what =
        std::string(export_name(fn)) + "() returned status " + std::to_string(r.status);
    if (r.status == 2)
        what += " (out of memory)";
    if (r.status == 1)
        what += ": " + failure_reason(fn);
    throw Fatal(what);
}

std::string written_name(const std::string& name) {
    const std::string quoted = nlohmann::json(name).dump();
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace nfcli
