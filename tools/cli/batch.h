// Reading the input in batches of events: every line is checked, bad lines
// are reported and counted, events are routed by their "event_type", and
// the events a command wants are gathered (as their raw line texts) into
// batches of bounded size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "input.h"
#include "report.h"
#include "scan.h"

namespace nfcli {

struct Event {
    std::size_t offset = 0;  // of the raw line in its slot's text
    std::size_t length = 0;
    std::uint32_t input = 0;
    std::uint64_t line = 0;
    Proto proto = Proto::other;
    std::uint8_t slot = 0;
    bool has_src_ip = false;
    std::string src_ip;
    std::string state;  // flow "state" and "reason" texts, when asked for
    std::string reason;
};

// The events of a batch, in input order. Their raw texts are kept in one
// slot (or one slot per protocol), each slot always a complete JSON array
// text, so that a whole slot goes to the library without being copied.
struct Batch {
    static constexpr int kSlots = kProtocols + 1;  // the protocols, then the rest

    explicit Batch(bool by_protocol = false) : by_protocol_(by_protocol) { clear(); }

    std::vector<Event> events;
    std::size_t text_bytes = 0;  // of the events' raw texts

    void add(Event e, std::string_view raw) {
        e.slot = static_cast<std::uint8_t>(by_protocol_ ? static_cast<int>(e.proto) : 0);
        std::string& text = slots_[e.slot];
        text.pop_back();  // the closing ']'
        if (counts_[e.slot] > 0)
            text += ',';
        e.offset = text.size();
        e.length = raw.size();
        text.append(raw);
        text += ']';
        ++counts_[e.slot];
        text_bytes += raw.size();
        events.push_back(std::move(e));
    }
    void clear() {
        events.clear();
        text_bytes = 0;
        for (int s = 0; s < kSlots; ++s) {
            slots_[s].assign("[]");
            counts_[s] = 0;
        }
    }
    // Room for `bytes` of event text in every slot, so that a batch's text
    // is not copied as it grows.
    void reserve(std::size_t bytes) {
        for (std::string& text : slots_)
            text.reserve(bytes);
    }
    std::string_view raw(const Event& e) const {
        return std::string_view(slots_[e.slot]).substr(e.offset, e.length);
    }
    // The JSON array of every event of a slot, and their number.
    const std::string& slot_text(int slot) const { return slots_[slot]; }
    std::size_t slot_count(int slot) const { return counts_[slot]; }
    int slot_of(Proto p) const { return by_protocol_ ? static_cast<int>(p) : 0; }
    bool by_protocol() const { return by_protocol_; }
    // True when `which` (ascending indices of events of one slot) is that
    // whole slot.
    bool whole_slot(const std::vector<std::size_t>& which) const {
        return !which.empty() && which.size() == counts_[events[which[0]].slot];
    }

  private:
    bool by_protocol_;
    std::array<std::string, kSlots> slots_;
    std::array<std::size_t, kSlots> counts_{};
};

// Appends "[" raw texts joined by "," "]" for the given events.
void append_array(std::string& out, const Batch& batch, const std::vector<std::size_t>& which);

// What the run saw, for the final report and the exit status.
struct Counts {
    std::uint64_t lines = 0;
    std::uint64_t blank = 0;
    std::uint64_t bad_lines = 0;      // reported and skipped (too long ones too)
    std::uint64_t failed_events = 0;  // rejected by the library, reported and skipped
    std::uint64_t taken = 0;          // events handed to the command
    std::uint64_t ignored = 0;        // valid events of other types
    std::uint64_t dns_without_object = 0;

    // A dns event without a "dns" object gets no feature row: where a
    // command needs rows (extract -p dns, tag -p dns, run) it is skipped
    // like an event the library rejects.
    std::uint64_t skipped() const { return bad_lines + failed_events + dns_without_object; }
};

enum class Take { flow, http, dns, tls, all_protocols, everything };

struct PassOptions {
    std::size_t batch_size = 10000;
    std::size_t batch_bytes = std::size_t{64} << 20;  // event text per batch, at most
    std::size_t max_line = std::size_t{16} << 20;     // longer lines are skipped
    bool strict = false;
    bool report = true;  // report bad lines (a silent first pass does not)
    bool flow_texts = false;
    // A "dns" event without a "dns" object is reported and left out (the
    // DNS extractor gives it no row).
    bool dns_needs_object = false;
    Take take = Take::everything;
    bool by_protocol = false;  // one batch slot per protocol
    std::string label;         // for the progress bar
    const ReadExtent* limits = nullptr;
    bool checksum = false;  // a first pass: keep what a second pass checks
};

class Pass {
  public:
    Pass(const InputSet& inputs, Reporter& reporter, PassOptions options);

    // Reads every input, handing each full batch (and the last, partial one)
    // to `on_batch`. Throws StrictStop under --strict at the first bad line.
    void run(const std::function<void(Batch&)>& on_batch);

    Counts& counts() { return counts_; }
    // What the pass read of each input, for a second pass.
    const ReadExtent& extent() const { return extent_; }
    // "FILE:LINE" of an event.
    std::string where(const Event& e) const;

  private:
    const InputSet& inputs_;
    Reporter& reporter_;
    PassOptions options_;
    Counts counts_;
    ReadExtent extent_;
};

std::string where(const InputSet& inputs, const Event& e);

// The place of a line in the input, for sorting messages.
inline std::uint64_t line_order(std::size_t input, std::uint64_t line) {
    return static_cast<std::uint64_t>(input) << 40 | line;
}
inline std::uint64_t line_order(const Event& e) {
    return line_order(e.input, e.line);
}

// Reports an event the library rejected and counts it; throws StrictStop
// under --strict. A line the full JSON parser rejects counts as a bad line,
// with the parser's reason.
void report_failed_event(Reporter& reporter, Counts& counts, bool strict, const Event& event,
                         const std::string& where, std::string_view raw, const std::string& reason);

}  // namespace nfcli
