// The context feature set: what the events before an event say about its
// source address, over time windows. No I/O: a host hands each event's facts
// (ContextEvent) in log order and receives its row.
//
// Definitions (docs/features.md has the column table):
// - Event time is the event's "timestamp" in the monitor's format,
//   "YYYY-MM-DDTHH:MM:SS[.frac]+hhmm" (or -hhmm), read to the second in UTC;
//   for a flow event, the flow's "start" when it reads. A flow event is
//   written when the flow ends, and a monitor that reads a capture file
//   stamps every event with the time it wrote it, while "flow.start" keeps
//   the time the connection was made: the time a scan is seen by.
// - A window of W seconds has a resolution g = W/60 (1 s when W <= 60):
//   60 s windows compare times to the second, 1 h windows to the minute.
//   The row of an event at time t counts the events of its source that came
//   before it in the log, and the event itself, whose time is in the W
//   seconds of whole ticks of g ending with t's tick. Nothing that comes
//   later in the log changes a row, so rows are the same for any batch size.
// - A distinct count counts the values whose latest sighting (among the
//   events so far) lies in the window. For an event in time order this is
//   exact; for an event older than its source's latest one, a value seen
//   again after the event's time is not counted.
// - Lateness L: an event more than L seconds older than the latest time
//   seen so far is late. It gets a row from the state that is left, is
//   counted in late_events(), and changes no state.
// - State of a source is kept for the longest W plus L after its latest
//   event, then dropped. Distinct counts keep exact values up to
//   kExactDistinct (kExactPairPorts) per set and switch to a sliding HyperLogLog past that
//   (about 9% standard error, see docs/features.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/event_time.h"

namespace netfeat::features {

enum class EventKind { flow, dns, http, tls, other };

// The facts of one event that the windows read. Texts are borrowed for the
// call only; an absent text is empty.
struct ContextEvent {
    std::string_view timestamp;
    std::string_view src_ip;
    std::string_view dest_ip;
    bool has_dest_port = false;
    std::uint64_t dest_port = 0;
    EventKind kind = EventKind::other;
    // flow events
    std::string_view flow_start;  // its time, when it reads
    bool flow_failed = false;     // no answer, a reset, or one packet in all
    std::uint64_t bytes_toserver = 0;
    // dns events
    bool dns_query = false;  // a query; anything else with an rcode is a response
    std::string_view dns_rrname;
    std::string_view dns_rcode;
    // http events
    std::string_view http_hostname;
    std::string_view http_url;
    std::int64_t http_status = 0;  // 0 when absent
    // tls events
    std::string_view tls_sni;
};

struct ContextSettings {
    // Window lengths in seconds: each at most 60, or a multiple of 60, at
    // most 7 days; distinct; at least one.
    std::vector<std::uint32_t> windows{60, 3600};
    std::uint32_t lateness = 120;  // seconds, at most 7 days
};

enum class CellType { u64, i64, f64 };

struct ContextColumn {
    std::string name;
    CellType type;
};

union Cell {
    std::uint64_t u;
    std::int64_t i;
    double f;
};

// The most values a distinct count keeps exactly before it switches to a
// sketch: per source, and per source and destination (the ports of one
// destination, of which a source keeps up to 256 destinations).
inline constexpr std::size_t kExactDistinct = 1024;
inline constexpr std::size_t kExactPairPorts = 512;

// The window state of one log, read in log order. Not thread-safe; one per
// read. Its memory is bounded by the sources (and, for per-destination
// ports, the source's destinations) active within the longest W plus L,
// not by the length of the log: see memory_bytes().
class ContextWindows {
  public:
    // Throws std::invalid_argument for settings outside their bounds.
    explicit ContextWindows(const ContextSettings& settings = {});
    ~ContextWindows();
    ContextWindows(const ContextWindows&) = delete;
    ContextWindows& operator=(const ContextWindows&) = delete;

    // The columns of a row, in row order: the features of each window in
    // turn, named "ctx.<feature>_<W>" with W as "60s" or "1h".
    const std::vector<ContextColumn>& columns() const;

    // Adds one event and writes its row: columns().size() cells. An event
    // without a readable time or a source address gets a row of zeros and
    // changes no state (counted by untimed_events()).
    void next(const ContextEvent& event, Cell* row);

    std::uint64_t late_events() const;
    std::uint64_t untimed_events() const;
    // The sources held now, and an estimate of the bytes their state takes.
    std::size_t sources() const;
    std::size_t memory_bytes() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The window text of a length in seconds: "60s", "1h", "2h", "90s".
std::string window_name(std::uint32_t seconds);

}  // namespace netfeat::features
