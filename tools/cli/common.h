// Small shared vocabulary of the netfeat command-line tool.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nfcli {

// A failure that ends the run with exit status 1 (bad option, unreadable
// file, bad column or label file, write error, the library out of memory).
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The run stops because --strict met a bad line or a failed event; the
// reason has been reported already. Ends the run with exit status 1: what
// went to the standard output stays, an -o output is not left.
struct StrictStop {};

// The error stream cannot be written to (its reader went away): nothing
// more can be reported. Ends the run with exit status 1 and no message.
struct ErrorStreamLost {};

enum class Proto : std::uint8_t { flow, http, dns, tls, other };
constexpr int kProtocols = 4;  // flow, http, dns, tls: the ones the library extracts

inline const char* proto_name(Proto p) {
    switch (p) {
        case Proto::flow:
            return "flow";
        case Proto::http:
            return "http";
        case Proto::dns:
            return "dns";
        case Proto::tls:
            return "tls";
        case Proto::other:
            break;
    }
    return "other";
}

inline Proto proto_from_name(std::string_view name) {
    if (name == "flow")
        return Proto::flow;
    if (name == "http")
        return Proto::http;
    if (name == "dns")
        return Proto::dns;
    if (name == "tls")
        return Proto::tls;
    return Proto::other;
}

// Text safe to show on a terminal: control bytes, bytes that are not UTF-8
// and backslashes are written as \xNN escapes, invisible formatting and
// bidirectional characters as \uNNNN, and the result is cut at `limit`.
std::string printable(std::string_view text, std::size_t limit = 200);

// "1 line" / "3 lines".
std::string plural(std::uint64_t n, const char* one, const char* many);

}  // namespace nfcli
