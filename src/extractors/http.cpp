// HTTP features: byte lengths of four HTTP texts, the status code, and the
// byte counters of the flow the transaction belongs to.
#include <cstdint>

#include "boundary/dispatch.h"
#include "boundary/frame.h"
#include "events/accessors.h"
#include "netfeat.h"

namespace netfeat {

namespace {

Json http_row(const Json& event) {
    const Json& http = member_or_empty_object(event, "http");
    const Json& flow = member_or_empty_object(event, "flow");
    Document owned_row = Json::object();
    Json& row = *owned_row;
    row["method_len"] = std::uint64_t{string_member_or_empty(http, "http_method").size()};
    row["url_len"] = std::uint64_t{string_member_or_empty(http, "url").size()};
    row["user_agent_len"] = std::uint64_t{string_member_or_empty(http, "http_user_agent").size()};
    const auto status = http.find("status");
    row["status"] = std::int64_t{status == http.end() ? 0 : read_int32(*status)};
    row["content_type_len"] =
        std::uint64_t{string_member_or_empty(http, "http_content_type").size()};
    row["bytes_toclient"] = read_counter(flow, "bytes_toclient");
    row["bytes_toserver"] = read_counter(flow, "bytes_toserver");
    return owned_row.take();
}

Json http_rows(const char* events_text, const char* columns_text) {
    const Document events = parse_text(events_text);
    Document rows = Json::array();
    for (const Json& event : *events) {
        Document row = http_row(event);
        rows->push_back(std::move(*row));
    }
    apply_optional_column_list(*rows, columns_text);
    return rows.take();
}

}  // namespace

}  // namespace netfeat

int netfeat::exact::extract_http_features_json(const char* events, const char* columns,
                                               char** out) noexcept {
    return netfeat::run_export(nullptr, out, [&] { return netfeat::http_rows(events, columns); });
}

extern "C" NETFEAT_API int extract_http_features_json(const char* events, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_http_features_json,
                                    netfeat::exact::extract_http_features_json, events, columns,
                                    out);
}
