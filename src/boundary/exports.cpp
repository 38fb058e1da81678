// The seven C exports: each runs the core's fast path and, where it
// declines, the exact path under the one exception guard, which writes the
// error line of the exports that have one.
#include <iostream>

#include "annotate/summary.h"
#include "annotate/tag.h"
#include "boundary/dispatch.h"
#include "boundary/frame.h"
#include "extractors/feature_table.h"
#include "netfeat.h"

namespace netfeat {

namespace {

// An extractor's exact path as its export runs it: a failure's text goes on
// the error line, after the empty notice when the event list was empty.
int exact_export(const Table& table, const char* events, const char* columns, char** out) noexcept {
    // Lives outside the guarded body and is filled by reference, so its value is still readable
    // after exact_rows throws.
    bool empty_list = false;
    const auto notice = [&] {
        if (empty_list && table.empty_notice != nullptr)
            std::cerr << table.empty_notice << std::endl;
    };
    // The guard turns an exception into status 1. The name for its error line comes from the
    // table, not from the name the export gives dispatch_export.
    return run_guarded(table.export_name, [&] {
        int status = 0;
        try {
            status = exact_rows(table, events, columns, out, empty_list);
        } catch (...) {
            // The notice has to be written before the rethrow, because the guard writes the error
            // line as soon as the exception reaches it.
            notice();
            throw;
        }
        // A call that returns normally gives the notice too, whatever its status.
        notice();
        return status;
    });
}

}  // namespace

// The qualified name ties the definition to its declaration in dispatch.h; a signature that
// differs from it does not compile.
int exact::extract_flow_features_json(const char* events, const char* columns,
                                      char** out) noexcept {
    return exact_export(kFlowTable, events, columns, out);
}
int exact::extract_http_features_json(const char* events, const char* columns,
                                      char** out) noexcept {
    return exact_export(kHttpTable, events, columns, out);
}
int exact::extract_dns_features_json(const char* events, const char* columns, char** out) noexcept {
    return exact_export(kDnsTable, events, columns, out);
}
int exact::extract_tls_features_json(const char* events, const char* columns, char** out) noexcept {
    return exact_export(kTlsTable, events, columns, out);
}
// With no name, a failure gives status 1 and no error line. The statuses tag_events returns
// itself, such as the one for differing lengths, pass through the guard unchanged.
int exact::tag_anomalies_json(const char* events, const char* labels, char** out) noexcept {
    return run_guarded(nullptr, [&] { return tag_events(events, labels, out); });
}
// The guard is silent here as well, so an exception from summary_rows shows only as status 1.
int exact::extract_meta_features_json(const char* batch, const char* columns, char** out) noexcept {
    return run_guarded(nullptr, [&] { return summary_rows(batch, columns, out); });
}

// There is no guard on the fast side: dispatch_export catches what escapes, failing the call on
// std::bad_alloc and running the exact path after any other exception.
bool fast::extract_flow_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kFlowTable, events, columns, out);
}
bool fast::extract_http_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kHttpTable, events, columns, out);
}
bool fast::extract_dns_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kDnsTable, events, columns, out);
}
bool fast::extract_tls_features_json(const char* events, const char* columns, FastOutput& out) {
    return fast_rows(kTlsTable, events, columns, out);
}

}  // namespace netfeat

// The name is used for failures that dispatch_export reports itself: a null argument, or memory
// running out in the fast path. Both paths must be passed with their namespaces, since the bare
// name would mean this export, and as the exact path it would call itself again on each decline.
extern "C" NETFEAT_API int extract_flow_features_json(const char* events, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(
        "extract_flow_features_json", netfeat::fast::extract_flow_features_json,
        netfeat::exact::extract_flow_features_json, events, columns, out);
}

// Without a name, dispatch_export returns its own failures silently. Whether the exact path writes
// an error line is decided separately, by the export name in kHttpTable.
extern "C" NETFEAT_API int extract_http_features_json(const char* events, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_http_features_json,
                                    netfeat::exact::extract_http_features_json, events, columns,
                                    out);
}

// Named like the flow export, so a null `events` or `out` returns NETFEAT_FAILED and also leaves a
// line on stderr.
extern "C" NETFEAT_API int extract_dns_features_json(const char* events, const char* columns,
                                                     char** out) {
    return netfeat::dispatch_export(
        "extract_dns_features_json", netfeat::fast::extract_dns_features_json,
        netfeat::exact::extract_dns_features_json, events, columns, out);
}

// The null name silences dispatch_export only; an empty notice or an error line from the exact
// path depends on kTlsTable.
extern "C" NETFEAT_API int extract_tls_features_json(const char* events, const char* columns,
                                                     char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_tls_features_json,
                                    netfeat::exact::extract_tls_features_json, events, columns,
                                    out);
}

extern "C" NETFEAT_API int tag_anomalies_json(const char* events, const char* labels, char** out) {
    // dispatch_export checks only its first text and `out`, while the fast path takes strlen of
    // the labels at once, so a null must be stopped here. The call fails with no error line and
    // *out untouched.
    if (labels == nullptr)  // required, unlike the extractors' column lists
        return NETFEAT_FAILED;
    return netfeat::dispatch_export(nullptr, netfeat::fast::tag_anomalies_json,
                                    netfeat::exact::tag_anomalies_json, events, labels, out);
}

// A null `columns` goes through unchecked, because read_column_list takes it as no list given. A
// null `batch` is caught by dispatch_export.
extern "C" NETFEAT_API int extract_meta_features_json(const char* batch, const char* columns,
                                                      char** out) {
    return netfeat::dispatch_export(nullptr, netfeat::fast::extract_meta_features_json,
                                    netfeat::exact::extract_meta_features_json, batch, columns,
                                    out);
}
