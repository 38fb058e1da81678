/*
 * Turns input lines into batches of events and hands each batch to a callback. A line passes the
 * checks in a fixed order (read error, length, blank, full scan, wanted type, dns object), and the
 * first one that applies counts it and drops it. What is left is copied into the batch, which is
 * handed over and cleared once it reaches its event or byte limit. Held messages are released only
 * after the callback, so that those it adds through report_failed_event are sorted in with the
 * pass's own.
 */
#include "batch.h"

#include <algorithm>

namespace nfcli {

// The raw texts are copied without parsing. An empty `which` gives "[]", and the events may come
// from different slots, since raw() looks up each event's own.
void append_array(std::string& out, const Batch& batch, const std::vector<std::size_t>& which) {
    out += '[';
    bool first = true;
    for (std::size_t i : which) {
        if (!first)
            out += ',';
        first = false;
        out.append(batch.raw(batch.events[i]));
    }
    out += ']';
}

std::string where(const InputSet& inputs, const Event& e) {
    return inputs.inputs()[e.input].name + ":" + std::to_string(e.line);
}

void report_failed_event(Reporter& reporter, Counts& counts, bool strict, const Event& event,
                         const std::string& where, std::string_view raw,
                         const std::string& reason) {
    LineFacts facts;
    std::string error;
    // The full check decides who is at fault: a line it refuses is a bad line, while one it
    // accepts was valid JSON that the library turned down. Either counter goes up before a
    // possible throw, so the counts hold under --strict too.
    if (!check_line(raw, facts, error)) {
        ++counts.bad_lines;
        if (strict) {
            reporter.at_line(line_order(event), where,
                             "bad line: " + printable(error) + " (stopped: --strict)");
            throw StrictStop{};
        }
        reporter.at_line(line_order(event), where, "bad line skipped: " + printable(error));
        return;
    }
    ++counts.failed_events;
    if (strict) {
        reporter.at_line(line_order(event), where,
                         "event rejected: " + reason + " (stopped: --strict)");
        throw StrictStop{};
    }
    reporter.at_line(line_order(event), where, "event skipped: " + reason);
}

Pass::Pass(const InputSet& inputs, Reporter& reporter, PassOptions options)
    : inputs_(inputs), reporter_(reporter), options_(std::move(options)) {
    if (options_.batch_size == 0)
        options_.batch_size = 1;
}

std::string Pass::where(const Event& e) const {
    return nfcli::where(inputs_, e);
}

namespace {

// all_protocols leaves out Proto::other, which everything keeps.
bool wanted(Take take, Proto proto) {
    switch (take) {
        case Take::flow:
            return proto == Proto::flow;
        case Take::http:
            return proto == Proto::http;
        case Take::dns:
            return proto == Proto::dns;
        case Take::tls:
            return proto == Proto::tls;
        case Take::all_protocols:
            return proto != Proto::other;
        case Take::everything:
            return true;
    }
    return false;
}

}  // namespace

void Pass::run(const std::function<void(Batch&)>& on_batch) {
    LineReader reader(inputs_, options_.limits, options_.max_line, options_.checksum);
    LineScanner scanner(options_.flow_texts);
    Batch batch(options_.by_protocol);
    // The cap of 65536 keeps a huge batch_size from claiming memory up front; the vector still
    // grows past it. For the text, the default options give the smallest of 10240000, 67112960 and
    // 67108864 bytes, so 10240000 per slot.
    batch.events.reserve(std::min<std::size_t>(options_.batch_size, 1 << 16));
    // Address space only: pages are touched as the text grows.
    batch.reserve(std::min<std::size_t>(
        {options_.batch_size * 1024, options_.batch_bytes + 4096, std::size_t{64} << 20}));
    LineFacts facts;
    std::string error;
    Line line;
    reporter_.progress_begin(options_.label, inputs_.total_size());

    // Messages about lines wait for their batch, so that they come out in
    // input order with those of the lines its library calls find bad. Under
    // --strict every line is checked here and the first bad one stops all.
    struct Holding {
        Reporter& reporter;
        explicit Holding(Reporter& r, bool on) : reporter(r) {
            if (on)
                reporter.hold();
        }
        // Runs on every way out of run(), including an exception from on_batch. A destructor is
        // noexcept by default, so an exception leaving it would end the program.
        ~Holding() {
            try {
                reporter.stop_holding();
            } catch (...) {
                // out of memory while sorting: the messages are lost, not the run
            }
        }
    } holding(reporter_, options_.report && !options_.strict);
    auto order = [](const Line& l) { return line_order(l.input, l.number); };

    // `what` is "bad line" or nothing (a read error), `reason` the fault.
    auto bad = [&](const std::string& at, const char* what, const std::string& reason) {
        // Counted even when report is off. Without --strict this returns, and the caller must then
        // skip the line itself.
        ++counts_.bad_lines;
        const std::string head = *what != '\0' ? std::string(what) + ": " : std::string();
        if (options_.strict) {
            reporter_.at_line(order(line), at, head + reason + " (stopped: --strict)");
            throw StrictStop{};
        }
        if (options_.report)
            reporter_.at_line(order(line), at,
                              *what != '\0' ? std::string(what) + " skipped: " + reason : reason);
    };

    while (reader.next(line)) {
        const std::string& at_name = inputs_.inputs()[line.input].name;
        // A read error belongs to no line: it is reported under the input's name alone and raises
        // bad_lines but not lines.
        if (!line.read_error.empty()) {
            bad(at_name, "", line.read_error);
            continue;
        }
        ++counts_.lines;
        if (line.too_long) {
            bad(at_name + ":" + std::to_string(line.number), "bad line",
                "line longer than " + std::to_string(options_.max_line) + " bytes");
            continue;
        }
        std::string_view text = line.text;
        if (trim_line(text)) {
            ++counts_.blank;
            continue;
        }
        // Every line is checked in full, whatever its type: a corrupt log is
        // something the user must learn about.
        if (!scanner.scan(text, facts, error)) {
            bad(at_name + ":" + std::to_string(line.number), "bad line", printable(error));
            continue;
        }
        if (!wanted(options_.take, facts.proto)) {
            ++counts_.ignored;
            continue;
        }
        // Without dns_needs_object such an event goes on and is taken like any other.
        if (facts.proto == Proto::dns && !facts.dns_object && options_.dns_needs_object) {
            ++counts_.dns_without_object;
            if (options_.strict) {
                reporter_.at_line(order(line), at_name + ":" + std::to_string(line.number),
                                  "dns event without a \"dns\" object (stopped: --strict)");
                throw StrictStop{};
            }
            if (options_.report)
                reporter_.at_line(order(line), at_name + ":" + std::to_string(line.number),
                                  "dns event without a \"dns\" object skipped (the DNS extractor "
                                  "gives it no row)");
            continue;
        }
        // The offset, length and slot are left for batch.add to fill in.
        Event e;
        e.input = static_cast<std::uint32_t>(line.input);
        e.line = line.number;
        e.proto = facts.proto;
        e.has_src_ip = facts.has_src_ip;
        // The moved-from strings in facts have unspecified contents, so nothing below may read
        // them before the next scan.
        e.src_ip = std::move(facts.src_ip);
        if (options_.flow_texts) {
            e.state = std::move(facts.state);
            e.reason = std::move(facts.reason);
        }
        batch.add(std::move(e), text);
        ++counts_.taken;
        // Tested after the add, so the last event may carry the text past batch_bytes: with a
        // limit of 1000, a 50-byte event added at 990 gives a batch of 1040. The clear() below
        // empties the slots, so on_batch must not keep views obtained from raw().
        if (batch.events.size() >= options_.batch_size ||
            batch.text_bytes >= options_.batch_bytes) {
            on_batch(batch);
            batch.clear();
            reporter_.release();
        }
        if ((counts_.lines & 1023) == 0 && reporter_.shows_progress())
            reporter_.progress(reader.bytes_consumed(), counts_.taken);
    }
    // The callback never sees an empty batch, and is not called at all when no event was taken.
    if (!batch.events.empty())
        on_batch(batch);
    // Needed even without a last batch, as lines skipped since the previous release may have left
    // messages held.
    reporter_.release();
    reporter_.progress_end();
    // Set only when the whole input was read; after an exception extent() does not describe this
    // run.
    extent_ = reader.extent();
}

}  // namespace nfcli
