// Every export has two paths. The exact path parses its texts into `Json`
// documents and defines the behaviour. The fast path parses with simdjson
// and writes the output text directly; it handles an input only when it is
// certain to produce what the exact path produces, and declines everything
// else (any parse error, a member of an unexpected type, duplicate names
// that matter, unusual shapes), which the exact path then handles from the
// start. A fast path writes nothing to stderr and never throws.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "events/document.h"

namespace netfeat {

// True with the result in `out` when the input was handled; false to
// decline. Throws std::bad_alloc when memory runs out.
using FastPath = bool (*)(const char* first, const char* second, FastOutput& out);
using ExactPath = int (*)(const char* first, const char* second, char** out);

// Runs `fast`; hands its text out when it handled the input, otherwise
// returns what `exact` returns for the same arguments. When memory runs out
// in the fast path, the call fails as the exact path fails then: status 1,
// *out untouched, and when `name` is not null the error line on stderr. (The
// exact path needs several times the memory of the fast path, so running it
// after the fast path ran out would only fail again, more slowly.) Any other
// exception from the fast path is a decline.
int dispatch_export(const char* name, FastPath fast, ExactPath exact, const char* first,
                    const char* second, char** out) noexcept;

// The exact paths, with the signatures and the full behaviour of the exports.
namespace exact {
int extract_flow_features_json(const char* events, const char* columns, char** out) noexcept;
int extract_http_features_json(const char* events, const char* columns, char** out) noexcept;
int extract_dns_features_json(const char* events, const char* columns, char** out) noexcept;
int extract_tls_features_json(const char* events, const char* columns, char** out) noexcept;
int tag_anomalies_json(const char* events, const char* labels, char** out) noexcept;
int extract_meta_features_json(const char* batch, const char* columns, char** out) noexcept;
}  // namespace exact

// The fast paths (FastPath signature).
namespace fast {
bool extract_flow_features_json(const char* events, const char* columns, FastOutput& out);
bool extract_http_features_json(const char* events, const char* columns, FastOutput& out);
bool extract_dns_features_json(const char* events, const char* columns, FastOutput& out);
bool extract_tls_features_json(const char* events, const char* columns, FastOutput& out);
bool tag_anomalies_json(const char* events, const char* labels, FastOutput& out);
bool extract_meta_features_json(const char* batch, const char* columns, FastOutput& out);
}  // namespace fast

}  // namespace netfeat
