// Deterministic generator of network-monitor event logs, for benchmarks,
// samples and tests. The same options give the same bytes on every run and
// every machine: the generator uses its own PRNG and its own integer
// arithmetic for every random choice, no standard distribution and no
// locale-dependent formatting.
#ifndef NETFEAT_TOOLS_GEN_GENERATOR_H
#define NETFEAT_TOOLS_GEN_GENERATOR_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace netfeat_gen {

enum class Protocol { flow, http, dns, tls };

// Which unusual values --unusual makes. `classic`: odd values of single
// fields (huge counters, long texts, rare states and codes); `all` adds what
// attacks leave in a monitor's log: port scans (bursts of tiny flows from one
// source), exfiltration (long uploads), DNS tunnelling and DGA names, user
// agents of odd length, injection URLs, obsolete TLS versions.
enum class Kinds { classic, all };

enum class Format {
    ndjson,  // one compact event per line, as the monitor writes its log
    array,   // one JSON array of events, as the extractors take it
    batch,   // {"flow":[...],"http":[...],"dns":[...],"tls":[...]} of tagged events
};

struct Options {
    std::uint64_t seed = 1;
    std::uint64_t events = 0;  // stop after this many events (0: no limit)
    std::uint64_t bytes = 0;   // stop once the text reaches this size (0: no limit)
    std::vector<Protocol> protocols{Protocol::flow, Protocol::http, Protocol::dns, Protocol::tls};
    double unusual = 0.0;       // fraction of events with unusual values
    double anomaly_rate = 0.0;  // batch format: fraction of events tagged "anomaly":true
    Format format = Format::ndjson;
    Kinds kinds = Kinds::classic;
};

// Receives each event made unusual: its 1-based line in the ndjson or array
// text, its protocol, and the name of what is unusual about it (for example
// "huge_age", "long_url", "scan"). An event whose unusual draw changed
// nothing visible (an answer count asked of a DNS query) is not reported.
using TruthSink = std::function<void(std::uint64_t line, Protocol protocol, const char* kind)>;

// Parses "flow,http,dns,tls" (any subset, any order, repeats weight the mix).
// Throws std::invalid_argument on an unknown name or an empty list.
std::vector<Protocol> parse_protocols(std::string_view list);

const char* protocol_name(Protocol protocol);

// Generates the log and hands it to `sink` in pieces of about a megabyte;
// returns the number of events written (at least one). Throws
// std::invalid_argument when both limits are 0 or an option is out of range.
// `truth`, when given, hears of every unusual event (not with Format::batch,
// whose events have no line of their own: std::invalid_argument). The text is
// the same with or without it.
std::uint64_t generate(const Options& options, const std::function<void(std::string_view)>& sink,
                       const TruthSink& truth = nullptr);

// The whole log as one text; `events`, when given, receives the count.
std::string generate_text(const Options& options, std::uint64_t* events = nullptr);

}  // namespace netfeat_gen

#endif
