// netfeat tag: the detector's labels written back onto the events.
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "commands.h"
#include "labels.h"
#include "options.h"
#include "reading.h"
#include "tempfile.h"

namespace nfcli {

// Writes events back out with the anomaly mark that a detector's label file gives them, pairing
// labels and events by position alone. Because of that the logs are read twice: the first pass
// counts events, which are checked against the number of labels before there is output, and the
// second takes one label per event, has the library tag each batch and writes the result. The
// inputs and the label file must therefore be readable twice, and the passes are compared before
// the output is committed. With a protocol, the rows of its extractor take the labels; without
// one, every event does.
const char* const kTagHelp = R"(Usage: netfeat tag --labels FILE [OPTIONS] [LOG...]

Writes the events of the logs back out as NDJSON, each with the member
"anomaly" set by libnetfeat from one detector label per event, in order:
true where the label is -1, false otherwise. Members come out sorted by
name, as the library writes them.

The label file holds one number per line, or one JSON array of numbers
('-' reads it from the standard input; pipes and FIFOs are read once and
kept). Its count must equal the number of events, or it is an error and
nothing is written.

A label is a whole number that 32 bits hold: -1 (an anomaly), 1, 0, 2...,
also written as -1.0 or -1e0. Anything else (4294967295, -1.9, 1e400, true,
text) is an error naming the label's line: libnetfeat itself reads a label
by its low 32 bits and truncates a fraction, so such a value could mark an
anomaly by accident.

Options:
      --labels FILE  the detector's labels (required)
  -p, --protocol P   tag only the events of P (flow, http, dns or tls): one
                     label per row of 'netfeat extract -p P' on the same
                     logs, so events that extract leaves out (a "dns" event
                     without a "dns" object, an event the extractor rejects)
                     take no label; only the tagged events are written.
                     Without it, every event of the logs, of any type, takes
                     one label.
      --strict-labels    only whole labels of 32 bits (the default)
      --no-strict-labels pass every JSON number or boolean to libnetfeat as
                     written, to be read by its own rule
  -o, --output OUT   write to OUT (complete or not at all) instead of the
                     standard output
      --batch-size N, --batch-bytes N, --max-line N, --strict, -q/--quiet,
      --timings, -h/--help
                     as for 'netfeat extract'

The logs are read twice (once to count the events); the standard input is
spooled to a temporary file for that.

Exit status: 0 done, 1 error (nothing written), 2 done but lines were
skipped.
)";

int tag_command(const Args& args) {
    const ParsedArgs parsed = parse_args(args, {{"labels", 0, true},
                                                {"protocol", 'p', true},
                                                {"output", 'o', true},
                                                {"strict-labels", 0, false},
                                                {"no-strict-labels", 0, false}});
    if (parsed.has("help")) {
        print_stdout(kTagHelp);
        return 0;
    }
    const CommonOptions common = common_options(parsed);
    if (!parsed.has("labels"))
        throw UsageError("option '--labels' is required");
    const Proto proto = protocol_option(parsed, false);
    const std::string label_path = parsed.get("labels");
    if (parsed.has("strict-labels") && parsed.has("no-strict-labels"))
        throw UsageError("options '--strict-labels' and '--no-strict-labels' exclude each other");
    const bool strict_labels = !parsed.has("no-strict-labels");
    Reporter reporter("netfeat tag", common.quiet);
    InputSet inputs(parsed.positional);
    // Standard input is one stream: whichever was read first would leave nothing for the other.
    if (label_path == "-")
        for (const Input& in : inputs.inputs())
            if (in.path == "-")
                throw UsageError(
                    "the labels and the events cannot both come from the standard input");
    // Both label readers work on this one descriptor, so the second pass reads the same open file
    // even if another file takes over its path meanwhile.
    const int label_fd = open_label_file(label_path);
    // Closes the descriptor on each way out, exceptions included. Being declared before the
    // readers, it is destroyed after them.
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_label_fd{label_fd};
    const std::string label_name = label_path == "-" ? "<stdin>" : label_path;
    // Has to come before the first pass, which would otherwise use up a piped input.
    inputs.make_rewindable();

    ReadOptions o;
    o.batch_size = common.batch_size;
    o.batch_bytes = common.batch_bytes;
    o.max_line = common.max_line;
    o.strict = common.strict;
    o.digest = true;
    // With a protocol, its extractor decides which events take a label:
    // those it gives a row. Without, every event of any type does, and
    // none goes to an extractor.
    const int slot = proto == Proto::other ? NETFEAT_UNROUTED : static_cast<int>(proto);
    if (proto != Proto::other)
        o.protocols = 1u << static_cast<unsigned>(proto);

    // First: count the events and the labels. Every skipped line is
    // reported here, in input order; the second pass meets the same ones
    // silently.
    Library lib;
    ReadOptions counting = o;
    counting.label = "counting events";
    Pass first(inputs, reporter, lib, counting);
    std::uint64_t events = 0;
    first.run([&](const netfeat_batch& batch) {
        if (proto != Proto::other) {
            events += netfeat_batch_rows(&batch, slot);
            return;
        }
        // Nothing is routed here, so events are counted under their types: 3 alerts and 2 flows
        // add 5. The count is enough, so this pass does not ask for the texts.
        const std::size_t types = netfeat_batch_other_types(&batch);
        for (std::size_t i = 0; i < types; ++i) {
            std::uint64_t count = 0;
            netfeat_batch_other_type(&batch, i, nullptr, &count);
            events += count;
        }
    });
    between_passes();
    std::uint64_t labels = 0;
    {
        // Reads the labels to the end, so one that the reader refuses stops the command before the
        // output is set up. The braces end this reader before the second is created on the same
        // descriptor.
        LabelReader reader(label_fd, label_name, strict_labels);
        std::string label;
        while (reader.next(label))
            ++labels;
    }
    // Labels carry no key, so a surplus or a shortage cannot be put down to a certain event. With
    // 3 labels for 1 flow event the message says "has 3 labels but the input has 1 flow event".
    if (labels != events) {
        const std::string what = proto == Proto::other ? "" : std::string(proto_name(proto)) + " ";
        throw Fatal("the label file " + label_name + " has " + plural(labels, "label", "labels") +
                    " but the input has " + std::to_string(events) + " " + what +
                    (events == 1 ? "event" : "events") + ": nothing written");
    }

    o.report = false;
    // Exactly one of these two is set: without a protocol the lines are kept for line_of(), with
    // one the events for event_of().
    o.keep_unrouted = proto == Proto::other;
    o.keep_events = proto != Proto::other;  // handed on to tag_anomalies_json
    o.label = "tagging";
    Output out(parsed.get("output", "-"));
    LabelReader reader(label_fd, label_name, strict_labels);
    Pass pass(inputs, reporter, lib, o);
    // Owns the label texts, as the tagging call gets views into them; it is not resized until the
    // next batch.
    std::vector<std::string> batch_labels;
    std::vector<std::size_t> which;
    std::vector<std::string_view> tagged;
    pass.run([&](const netfeat_batch& batch) {
        const std::size_t n = netfeat_batch_rows(&batch, slot);
        batch_labels.resize(n);
        which.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Takes a label for each row before the library can reject one. So if the second of
            // three events is rejected, its label is used up and the third still gets its own.
            if (!reader.next(batch_labels[i]))
                throw Fatal("the label file " + label_name + " ran out of labels: did it change?");
            which[i] = i;
        }
        const std::uint32_t* inputs_of = netfeat_batch_row_inputs(&batch, slot);
        const std::uint64_t* lines_of = netfeat_batch_row_lines(&batch, slot);
        const Result r = call_dropping_failures(
            lib, tag_anomalies_json, which,
            [&](const std::vector<std::size_t>& subset, CallTexts& t) {
                if (proto == Proto::other)
                    tag_texts(
                        subset, [&](std::size_t i) { return line_of(batch, slot, i); },
                        [&](std::size_t i) { return std::string_view(batch_labels[i]); }, t);
                else
                    tag_texts(
                        subset, [&](std::size_t i) { return event_of(batch, slot, i); },
                        [&](std::size_t i) { return std::string_view(batch_labels[i]); }, t,
                        netfeat_batch_events(&batch, slot, nullptr), n);
            },
            [&](std::size_t i, const std::string& reason) {
                pass.event_failed(inputs_of[i], lines_of[i], reason);
            });
        // The labels of this batch are already used up, so the next batch still starts at the
        // right one.
        if (r.status != 0)
            return;
        split_array(r.text(), tagged);
        if (tagged.size() != which.size())
            throw Fatal("tag_anomalies_json() returned " + std::to_string(tagged.size()) +
                        " events for " + std::to_string(which.size()));
        for (std::string_view event : tagged) {
            out.write(event);
            out.put('\n');
        }
    });
    // Both passes read each input through: they must have read the same bytes.
    pass.check_same_as(first);
    // Comes after the comparison, so a log that changed between the passes leaves the output
    // uncommitted.
    out.commit();
    // The first pass saw and counted every line the second meets silently;
    // the tagging calls add the events they rejected.
    Counts total = first.counts();
    // Takes the failed calls alone from the second pass, as its other counts repeat those of the
    // first. 2 failed events in the first pass and 1 rejected while tagging make 3.
    total.failed_events += pass.counts().failed_calls;
    return finish(reporter, total);
}

}  // namespace nfcli
