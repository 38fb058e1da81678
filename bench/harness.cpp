// netfeat-bench: throughput and peak memory of every export, called through
// the shared library's C interface, next to three reference points measured
// in the same run on the same texts:
//   (a) nlohmann-json: parse into its DOM and dump again;
//   (b) a simdjson on-demand scan reading the members the export reads;
//   (c) bench/peer.py: the Python standard-library code a user would write.
// Prints one Markdown table. Absolute rates vary between runs on a shared
// machine; the ratios of one run are the figures to compare.
#include <netfeat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "dom_reference.h"
#include "generator.h"
#include "reader_cost.h"
#include "simd_scan.h"
#include "tool_cost.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace netfeat_bench {

// These names serve as the --exports tokens, the table and CSV cells and the --export argument of
// the Python peer, so a change here has to be matched in the peer script. The empty string is
// reached only by a value outside the enum.
const char* export_name(Export e) {
    switch (e) {
        case Export::flow:
            return "flow";
        case Export::http:
            return "http";
        case Export::dns:
            return "dns";
        case Export::tls:
            return "tls";
        case Export::tag:
            return "tag";
        case Export::summary:
            return "summary";
    }
    return "";
}

namespace {

// Library function behind each export, used in error messages; the call itself is made in
// call_export, so the two switches have to agree.
const char* export_function(Export e) {
    switch (e) {
        case Export::flow:
            return "extract_flow_features_json";
        case Export::http:
            return "extract_http_features_json";
        case Export::dns:
            return "extract_dns_features_json";
        case Export::tls:
            return "extract_tls_features_json";
        case Export::tag:
            return "tag_anomalies_json";
        case Export::summary:
            return "extract_meta_features_json";
    }
    return "";
}

// Serves both as the default export list, in this order, and as the table that --exports names are
// looked up in. An export left out here could not be selected.
const Export kExports[] = {Export::flow, Export::http, Export::dns,
                           Export::tls,  Export::tag,  Export::summary};

// The initial values are the defaults for the export benchmark, and parse_settings overwrites what
// the command line names. The tool and reader modes take over only some of these fields, in main.
struct Settings {
    double size_mb = 100.0;
    std::uint64_t small_events = 100;
    double min_time = 1.0;
    int reps = 3;
    std::uint64_t seed = 1;
    double unusual = 0.01;
    std::vector<Export> exports{std::begin(kExports), std::end(kExports)};
    bool small = true, large = true, generated = true, real = true, python = true;
    std::string python_exe = "python3";
    std::string peer = NETFEAT_BENCH_PEER;
    std::string real_dir = NETFEAT_SOURCE_DIR "/../shared/data/monitor-logs";
    std::string work_dir = "bench-data";
    std::string csv;
    bool tool = false;    // measure the netfeat command instead of the exports
    bool reader = false;  // measure the log reader instead of the exports
    // Records that --size-mb was given, because the tool and reader modes have their own default
    // sizes and must not inherit the 100 MB above.
    bool size_given = false;
#ifdef NETFEAT_BENCH_TOOL
    std::string tool_path = NETFEAT_BENCH_TOOL;
#else
    std::string tool_path;
#endif
};

const char kUsage[] =
    "usage: netfeat-bench [options]\n"
    "  --size-mb N        size of the large generated batch in MB (default 100)\n"
    "  --small-events N   events in the small batch (default 100)\n"
    "  --min-time S       time each measurement at least S seconds (default 1)\n"
    "  --reps N           and at least N repetitions (default 3)\n"
    "  --seed S           generator seed (default 1)\n"
    "  --unusual R        generator's fraction of unusual events (default 0.01)\n"
    "  --exports LIST     flow,http,dns,tls,tag,summary (default all)\n"
    "  --sizes LIST       small,large (default both)\n"
    "  --sources LIST     generated,real (default both)\n"
    "  --real-dir DIR     real monitor logs (default <project>/../shared/data/monitor-logs)\n"
    "  --python EXE       interpreter for the Python peer (default python3)\n"
    "  --no-python        skip the Python peer\n"
    "  --work-dir DIR     where the texts for the Python peer are written (default\n"
    "                     ./bench-data; removed again after each measurement)\n"
    "  --csv FILE         also write the rows as CSV\n"
    "  --tool             measure the netfeat command instead, on generated logs of\n"
    "                     --size-mb each (default 400), --reps runs per command; extract\n"
    "                     -p P --columns F is set against P's export (MB per CPU second)\n"
    "  --tool-path EXE    the netfeat executable (default: the one built with the harness)\n"
    "  --reader           measure the log reader (libnetfeat_reader) instead: from a\n"
    "                     single-protocol log file of --size-mb (default 200) to typed\n"
    "                     columns, next to the export's own MB/s on the same events,\n"
    "                     simdjson's DOM parse_many of the file, and the same log gzipped\n";

// Splits at commas and drops empty items, so "flow,,dns," gives flow and dns, and an empty text
// gives no items.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

// Later options overwrite earlier ones. Bad input ends in an exception, either thrown here or by
// the std::sto* conversions for text that is no number, and main turns it into a message and exit
// status 1.
Settings parse_settings(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (arg == "--no-python") {
            s.python = false;
            continue;
        }
        if (arg == "--tool") {
            s.tool = true;
            continue;
        }
        if (arg == "--reader") {
            s.reader = true;
            continue;
        }
        // The options without a value have been dealt with above, so whatever follows needs one.
        // This check keeps the argv[++i] below inside the argument list.
        if (i + 1 >= argc) {
            throw std::invalid_argument("missing value after " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--size-mb") {
            s.size_mb = std::stod(value);
            s.size_given = true;
        } else if (arg == "--tool-path") {
            s.tool_path = value;
        } else if (arg == "--small-events") {
            s.small_events = std::stoull(value);
        } else if (arg == "--min-time") {
            s.min_time = std::stod(value);
        } else if (arg == "--reps") {
            // At least one repetition, because with 0 and --min-time 0 best_seconds would run no
            // round and return infinite times.
            s.reps = std::max(1, std::stoi(value));
        } else if (arg == "--seed") {
            s.seed = std::stoull(value);
        } else if (arg == "--unusual") {
            s.unusual = std::stod(value);
        } else if (arg == "--exports") {
            // The list replaces the default set. Its order is the order of the measurements, and a
            // name given twice is measured twice.
            s.exports.clear();
            for (const auto& name : split(value)) {
                bool found = false;
                for (Export e : kExports) {
                    if (name == export_name(e)) {
                        s.exports.push_back(e);
                        found = true;
                    }
                }
                if (!found) {
                    throw std::invalid_argument("unknown export: " + name);
                }
            }
        } else if (arg == "--sizes") {
            const auto items = split(value);
            // Each flag is true only if its name is listed, so "--sizes small" also turns the
            // large batch off.
            s.small = std::find(items.begin(), items.end(), "small") != items.end();
            s.large = std::find(items.begin(), items.end(), "large") != items.end();
        } else if (arg == "--sources") {
            const auto items = split(value);
            s.generated = std::find(items.begin(), items.end(), "generated") != items.end();
            s.real = std::find(items.begin(), items.end(), "real") != items.end();
        } else if (arg == "--real-dir") {
            s.real_dir = value;
        } else if (arg == "--python") {
            s.python_exe = value;
        } else if (arg == "--work-dir") {
            s.work_dir = value;
        } else if (arg == "--csv") {
            s.csv = value;
        } else {
            throw std::invalid_argument("unknown option: " + arg);
        }
    }
    if (s.size_mb <= 0 || s.small_events == 0) {
        throw std::invalid_argument("--size-mb and --small-events must be positive");
    }
    return s;
}

// ---------------------------------------------------------------------------
// Inputs

// Deterministic labels, about 5% of them -1 (an anomaly), the rest 1.
Text make_labels(std::uint64_t count, std::uint64_t seed) {
    std::string text = "[";
    // The start state depends on the seed alone, so the same seed and count give the same labels
    // on every run.
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        // A linear congruential step; the unsigned arithmetic wraps modulo 2^64, which is the
        // generator's modulus.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        text += i == 0 ? "" : ",";
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken. One remainder in 20 gives the -1 share.
        text += (state >> 33) % 20 == 0 ? "-1" : "1";
    }
    text += "]";
    return Text(std::move(text));
}

// Builds one input text for an export. The small batch is bounded by its number of events and the
// large one by its bytes; the generator reports how many events it wrote in either case.
Input generated_input(Export e, bool small, const Settings& s) {
    netfeat_gen::Options options;
    options.seed = s.seed;
    options.unusual = s.unusual;
    options.anomaly_rate = 0.05;
    options.format = netfeat_gen::Format::array;
    if (small) {
        options.events = s.small_events;
    } else {
        // Megabytes are decimal here as in the table, so 100 becomes 100000000 bytes.
        options.bytes = static_cast<std::uint64_t>(s.size_mb * 1e6);
    }
    switch (e) {
        case Export::flow:
            options.protocols = {netfeat_gen::Protocol::flow};
            break;
        case Export::http:
            options.protocols = {netfeat_gen::Protocol::http};
            break;
        case Export::dns:
            options.protocols = {netfeat_gen::Protocol::dns};
            break;
        case Export::tls:
            options.protocols = {netfeat_gen::Protocol::tls};
            break;
        // No protocol is set for tagging, which leaves the generator's own default selection in
        // force.
        case Export::tag:
            break;
        case Export::summary:
            // The summary export reads events grouped by protocol instead of one flat array, as
            // real_input also builds them.
            options.format = netfeat_gen::Format::batch;
            break;
    }
    Input input;
    std::string text = netfeat_gen::generate_text(options, &input.event_count);
    input.events = Text(std::move(text));
    // Made after the text, because only then is the event count known and there has to be one
    // label per event.
    if (e == Export::tag) {
        input.labels = make_labels(input.event_count, s.seed);
    }
    return input;
}

// The real logs: every event line, and which protocol sections it holds.
struct RealEvent {
    std::string line;
    // An event with a flow and a dns section has bits 0 and 2 set, which is 5.
    unsigned sections = 0;  // bit i: protocol i of flow, http, dns, tls
};

// The order fixes the bit numbers in RealEvent::sections, the list indexes of the summary batch
// and the protocol numbers in real_input. Reordering it means changing the numbers there too.
const char* const kProtocols[] = {"flow", "http", "dns", "tls"};

// Reads the .ndjson files directly inside the directory, without descending into subdirectories. A
// line that is not valid JSON makes the parser throw, which ends the whole run through main.
std::vector<RealEvent> load_real_events(const std::string& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".ndjson") {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order; sorting makes the event sequence, and with it the
    // small batch, the same on every run.
    std::sort(files.begin(), files.end());
    std::vector<RealEvent> events;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) {
                continue;
            }
            RealEvent event;
            const nlohmann::json doc = nlohmann::json::parse(line);
            for (unsigned i = 0; i < 4; ++i) {
                const auto member = doc.find(kProtocols[i]);
                // The member has to be an object: an event with "dns": null does not count as a
                // dns event.
                if (member != doc.end() && member->is_object()) {
                    event.sections |= 1u << i;
                }
            }
            // Moved only after the line has been parsed. The next getline fills the moved-from
            // string anew.
            event.line = std::move(line);
            events.push_back(std::move(event));
        }
    }
    return events;
}

// Assembles an input from the loaded log lines in file order: a protocol-keyed object for the
// summary, a flat array for the others. The small batch stops at small_events and may hold fewer
// if the logs do; the large one takes every matching event.
Input real_input(Export e, bool small, const std::vector<RealEvent>& events, const Settings& s) {
    const std::uint64_t limit = small ? s.small_events : UINT64_MAX;
    Input input;
    std::string text;
    if (e == Export::summary) {
        // The batch: every event under its first protocol section, tagged.
        std::string lists[4];
        std::uint64_t n = 0;
        for (const auto& event : events) {
            if (n == limit) {
                break;
            }
            for (unsigned i = 0; i < 4; ++i) {
                // The first section found decides the list and the loop then stops, so an event
                // with both flow and dns goes under flow and is counted once. An event without any
                // of the four sections is left out.
                if (event.sections & (1u << i)) {
                    std::string& list = lists[i];
                    list += list.empty() ? "" : ",\n";
                    // Copies the line without its last character, which has to be the closing
                    // brace, so that one more member fits in: {"flow":{}} becomes
                    // {"flow":{},"anomaly":false}. The leading comma is valid because an event
                    // that gets here has at least one member.
                    list.append(event.line, 0, event.line.size() - 1);
                    // Events 7, 27, 47 and so on are marked as anomalies, so a batch of 100 holds
                    // 5. The rule depends only on the position and repeats exactly.
                    list += n % 20 == 7 ? ",\"anomaly\":true}" : ",\"anomaly\":false}";
                    ++n;
                    break;
                }
            }
        }
        text = "{";
        for (unsigned i = 0; i < 4; ++i) {
            // Opens each key's quote, with a comma before all but the first. The four keys are
            // written even when a list is empty.
            text += i == 0 ? "\"" : ",\n\"";
            text += kProtocols[i];
            text += "\":[" + lists[i] + "]";
        }
        text += "}";
        input.event_count = n;
    } else {
        // Index into kProtocols, or -1 for tagging, which takes the events of every protocol.
        const int protocol = e == Export::flow   ? 0
                             : e == Export::http ? 1
                             : e == Export::dns  ? 2
                             : e == Export::tls  ? 3
                                                 : -1;
        text = "[";
        std::uint64_t n = 0;
        for (const auto& event : events) {
            if (n == limit) {
                break;
            }
            // A skipped event does not count towards the limit, so a small dns batch holds
            // small_events dns events if the logs have that many. An event with several sections
            // takes part in several exports.
            if (protocol >= 0 && !(event.sections & (1u << protocol))) {
                continue;
            }
            text += n == 0 ? "" : ",\n";
            text += event.line;
            ++n;
        }
        text += "]";
        input.event_count = n;
    }
    input.events = Text(std::move(text));
    if (e == Export::tag) {
        // Uses the number of events really taken, not the limit, so that labels and events match
        // one to one.
        input.labels = make_labels(input.event_count, s.seed);
    }
    return input;
}

// ---------------------------------------------------------------------------
// Measurement

using Clock = std::chrono::steady_clock;

// Relies on the steady clock, which is not moved by changes to the system time, so an interval
// cannot come out negative.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best times of one call of several contenders, measured in rounds so that
// all of them see the same machine load: each contender first makes a
// warm-up call, which sets its block size (calls per block, so that a
// block lasts at least 20 ms; one call for large inputs); then every round
// times one block of each, until each has run `reps` blocks and spent
// `min_time` seconds. The fastest block, divided by its calls, is the figure.
std::vector<double> best_seconds(const std::vector<std::function<void()>>& calls,
                                 const Settings& s) {
    // The list must not be empty, since the loop condition below dereferences the smallest element
    // of spent.
    const std::size_t n = calls.size();
    std::vector<int> per_block(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Clock::time_point start = Clock::now();
        calls[i]();
        const double first = seconds_since(start);
        // A first call of 3 ms gives 0.02 / 0.003 = 6.67, rounded up to 7 calls per block. The
        // small addend avoids a division by zero when the clock shows no progress, and the cap
        // then holds the count at 100000.
        per_block[i] = first >= 0.02
                           ? 1
                           : static_cast<int>(std::min(100000.0, std::ceil(0.02 / (first + 1e-9))));
    }
    // Infinity loses against any real time, so the first block sets the value. The warm-up call is
    // not entered here or in spent.
    std::vector<double> best(n, INFINITY);
    std::vector<double> spent(n, 0.0);
    // Both conditions have to be met, and the contender with the least time spent decides the
    // second. With blocks of 20 ms and 500 ms and a minimum of 1 s it takes 50 rounds, during
    // which the slower one runs for 25 s.
    for (int round = 0;
         round < s.reps || *std::min_element(spent.begin(), spent.end()) < s.min_time; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            const Clock::time_point start = Clock::now();
            for (int k = 0; k < per_block[i]; ++k) {
                calls[i]();
            }
            const double t = seconds_since(start);
            spent[i] += t;
            // Other load on the machine can only add time to a block, so the smallest value is the
            // closest to the cost of the code itself.
            best[i] = std::min(best[i], t / per_block[i]);
        }
    }
    return best;
}

// Result of one measurement. Times are seconds per call and start as NAN, which the formatting
// functions print as n/a; that is how a skipped or failed peer shows up. When status is not 0,
// output, scan_peak and the times keep their initial values.
struct Row {
    std::string input;
    std::string batch;
    Export e = Export::flow;
    std::uint64_t events = 0;
    std::size_t bytes = 0;
    int status = 0;
    std::size_t output = 0;
    long long peak = 0;
    long long scan_peak = 0;
    double t_export = NAN, t_dom = NAN, t_scan = NAN, t_peer = NAN;
};

// On success *out holds a string that the caller releases with free_allocated. The labels are
// passed for tagging only. A value outside the enum gives -1, which callers treat like any failed
// call.
int call_export(Export e, const Input& input, char** out) {
    const char* events = input.events.c_str();
    switch (e) {
        case Export::flow:
            return extract_flow_features_json(events, nullptr, out);
        case Export::http:
            return extract_http_features_json(events, nullptr, out);
        case Export::dns:
            return extract_dns_features_json(events, nullptr, out);
        case Export::tls:
            return extract_tls_features_json(events, nullptr, out);
        case Export::tag:
            return tag_anomalies_json(events, input.labels.c_str(), out);
        case Export::summary:
            return extract_meta_features_json(events, nullptr, out);
    }
    return -1;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as a closing quote, an escaped quote and a new opening one: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

void write_file(const fs::path& path, const Text& text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.c_str(), static_cast<std::streamsize>(text.size()));
    // One check covers a failed open as well, because writing to a stream without a file sets its
    // error state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Runs bench/peer.py on the same texts; it reports its own best time.
double run_peer(Export e, const Input& input, const Settings& s) {
    // The peer is a separate process and gets its input through files, so the directory has to
    // exist before they are written. Paths and executable names are quoted because the command
    // goes through a shell.
    fs::create_directories(s.work_dir);
    const fs::path events = fs::path(s.work_dir) / "peer-events.json";
    const fs::path labels = fs::path(s.work_dir) / "peer-labels.json";
    write_file(events, input.events);
    std::string command = shell_quote(s.python_exe) + " " + shell_quote(s.peer) + " --export " +
                          export_name(e) + " --events " + shell_quote(events.string());
    if (e == Export::tag) {
        write_file(labels, input.labels);
        command += " --labels " + shell_quote(labels.string());
    }
    // The peer gets the same time and repetition limits as the contenders timed in this process.
    command += " --min-time " + std::to_string(s.min_time) + " --reps " + std::to_string(s.reps);
    std::fflush(stdout);
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = NAN;
    if (pipe != nullptr) {
        char line[512];
        // Reads to the end of the output, so the child never blocks on a full pipe. Lines of
        // another form are ignored, and if several match, the last one counts.
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            double value = 0;
            if (std::sscanf(line, "seconds=%lf", &value) == 1) {
                seconds = value;
            }
        }
        // A time from a peer that ended with an error is dropped. As after a failed popen, the
        // result is NAN, so the row stays and only its peer columns read n/a.
        if (pclose(pipe) != 0) {
            seconds = NAN;
        }
    }
    fs::remove(events);
    // The label file is written for tagging only; removing a file that does not exist returns
    // false and throws nothing.
    fs::remove(labels);
    return seconds;
}

// Produces one table row in four steps: a counted export call, a counted scan, the timed rounds
// and the peer. Memory and time come from separate calls, so the counter is off while the rounds
// are timed.
Row measure(const std::string& name, const std::string& batch, Export e, const Input& input,
            const Settings& s) {
    Row row;
    row.input = name;
    row.batch = batch;
    row.e = e;
    row.events = input.event_count;
    row.bytes = input.bytes();

    // Peak memory and output size: one call with the allocation counter on.
    char* out = nullptr;
    // The input text was allocated before this point, so the peak covers only what the call itself
    // adds.
    alloc_counter_start();
    row.status = call_export(e, input, &out);
    row.peak = alloc_counter_stop();
    // A failed export skips the remaining steps. The row is still returned, so the table shows the
    // status and the other measurements go on.
    if (row.status != 0) {
        std::fprintf(stderr, "  %s returned status %d\n", export_function(e), row.status);
        return row;
    }
    row.output = std::strlen(out);
    // The string belongs to the library and goes back through its own function, after its length
    // has been taken.
    free_allocated(out);

    // The scan's peak: a fresh parser's first scan, which sizes its buffers.
    volatile std::uint64_t sink = 0;
    {
        // Constructed before the counter starts, so the scanner's construction is not part of the
        // figure and the scan's own allocations are.
        SimdScanner fresh;
        alloc_counter_start();
        // Storing the result in a volatile variable keeps the compiler from dropping the scan as
        // unused work. The timed lambdas below use the same variable.
        sink = sink + fresh.scan(e, input);
        row.scan_peak = alloc_counter_stop();
    }

    // One scanner serves all timed scans, so buffers it sized during the warm-up call can be used
    // again, unlike in the peak measurement above.
    SimdScanner scanner;
    const std::vector<double> best =
        best_seconds({[&] {
                          // Freeing the result is part of the timed work, as every caller has to
                          // do it. The export succeeded once already; if it fails now, the
                          // exception ends the whole run and no table is printed.
                          char* result = nullptr;
                          if (call_export(e, input, &result) != 0) {
                              throw std::runtime_error(std::string(export_function(e)) + " failed");
                          }
                          free_allocated(result);
                      },
                      [&] { sink = sink + dom_round_trip(input); },
                      [&] { sink = sink + scanner.scan(e, input); }},
                     s);
    row.t_export = best[0];
    row.t_dom = best[1];
    row.t_scan = best[2];
    // Runs after the timed rounds, not interleaved with them, so the peer may see a different
    // machine load.
    if (s.python) {
        row.t_peer = run_peer(e, input, s);
    }
    return row;
}

// ---------------------------------------------------------------------------
// Output

std::string fixed(double value, int decimals) {
    // Handled here so that a missing time is printed the same way on every platform, as printf may
    // write nan or -nan.
    if (std::isnan(value)) {
        return "n/a";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Rates with three significant digits, at most one decimal.
std::string rate(double value) {
    if (std::isnan(value)) {
        return "n/a";
    }
    // For example 9.87 stays 9.87, 45.62 becomes 45.6 and 123.4 becomes 123. The choice is made
    // before rounding, so 9.996 is printed as 10.00.
    return fixed(value, value < 10 ? 2 : value < 100 ? 1 : 0);
}

std::string ratio(double value) {
    if (std::isnan(value)) {
        return "n/a";
    }
    // Two decimals below 10 keep ratios near 1 distinguishable: 0.534 becomes 0.53, while 12.34
    // becomes 12.3.
    return fixed(value, value < 10 ? 2 : 1);
}

// Takes bytes and divides by 10^6, so 1500000 is printed as 1.50.
std::string megabytes(double bytes) {
    const double mb = bytes / 1e6;
    return fixed(mb, mb < 10 ? 2 : mb < 100 ? 1 : 0);
}

// The first two fields are the export's own rates, in MB and in events per second. The other three
// are the reference points' MB per second.
struct Rates {
    double mbps, events, dom, scan, peer;
};

// All rates divide the same input size, so the ratio of two of them is the inverse ratio of their
// times. A batch of 100 MB with a best time of 0.05 s gives 2000 MB/s. A NAN time gives a NAN
// rate.
Rates rates_of(const Row& r) {
    const double mb = static_cast<double>(r.bytes) / 1e6;
    return {mb / r.t_export, static_cast<double>(r.events) / r.t_export, mb / r.t_dom,
            mb / r.t_scan, mb / r.t_peer};
}

// Peak heap allowed for one export call, in bytes. With 100 MB of input and 30 MB of output it is
// 100 + 60 + 16 = 176 MB. Going over it marks the table row but does not change the exit status.
double budget_of(const Row& r) {
    return static_cast<double>(r.bytes) + 2.0 * static_cast<double>(r.output) + 16e6;
}

void print_table(const std::vector<Row>& rows) {
    std::printf(
        "| input | batch | export | events | MB | MB/s | Mev/s | (a) MB/s | (b) MB/s | (c) MB/s "
        "| ÷(a) | ÷(b) | ÷(c) | peak MB | budget MB | (b) peak MB |\n");
    std::printf("|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (const Row& r : rows) {
        // A failed row has no rates, so it shows the status in the sixth column and leaves ten
        // cells empty. Any change to the number of columns has to be made in this format, the
        // header, the separator and the full row below.
        if (r.status != 0) {
            std::printf("| %s | %s | %s | %llu | %s | status %d | | | | | | | | | | |\n",
                        r.input.c_str(), r.batch.c_str(), export_name(r.e),
                        static_cast<unsigned long long>(r.events),
                        megabytes(static_cast<double>(r.bytes)).c_str(), r.status);
            continue;
        }
        const Rates x = rates_of(r);
        const double budget = budget_of(r);
        // The "(over)" mark shares the cell of the peak, so the column count does not depend on
        // it. The strings behind the c_str() calls are temporaries that live until printf returns.
        std::printf(
            "| %s | %s | %s | %llu | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s%s | %s | %s "
            "|\n",
            r.input.c_str(), r.batch.c_str(), export_name(r.e),
            static_cast<unsigned long long>(r.events),
            megabytes(static_cast<double>(r.bytes)).c_str(), rate(x.mbps).c_str(),
            fixed(x.events / 1e6, 3).c_str(), rate(x.dom).c_str(), rate(x.scan).c_str(),
            rate(x.peer).c_str(), ratio(x.mbps / x.dom).c_str(), ratio(x.mbps / x.scan).c_str(),
            ratio(x.mbps / x.peer).c_str(), megabytes(static_cast<double>(r.peak)).c_str(),
            static_cast<double>(r.peak) > budget ? " (over)" : "", megabytes(budget).c_str(),
            megabytes(static_cast<double>(r.scan_peak)).c_str());
    }
}

// Writes the measured seconds and bytes instead of the rounded rates, failed rows included. Fields
// are not quoted, which works because the input and batch names made in run contain no commas.
void write_csv(const std::vector<Row>& rows, const std::string& path) {
    std::ofstream out(path);
    out << "input,batch,export,events,bytes,status,output_bytes,export_s,dom_s,scan_s,peer_s,"
           "peak_bytes,budget_bytes,scan_peak_bytes\n";
    for (const Row& r : rows) {
        out << r.input << ',' << r.batch << ',' << export_name(r.e) << ',' << r.events << ','
            << r.bytes << ',' << r.status << ',' << r.output << ',' << r.t_export << ',' << r.t_dom
            << ',' << r.t_scan << ',' << r.t_peer << ',' << r.peak << ','
            << static_cast<long long>(budget_of(r)) << ',' << r.scan_peak << '\n';
    }
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            // Takes the text after the colon and the space that follows it, from the first
            // processor listed.
            return line.substr(line.find(':') + 2);
        }
    }
    // Some architectures have no "model name" line, and other systems have no such file. The
    // machine name from uname, such as aarch64, is used then.
    utsname name{};
    uname(&name);
    return name.machine;
}

// Text for the heading only: a failure here is reported in the string and does not stop the run.
std::string python_version(const Settings& s) {
    if (!s.python) {
        return "skipped";
    }
    // Error output is merged in, so the shell's message about a missing interpreter ends up in the
    // "unavailable (...)" text.
    FILE* pipe = popen((shell_quote(s.python_exe) + " --version 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return "unavailable";
    }
    char line[256] = {0};
    // No output at all leaves an empty string instead of an undefined buffer.
    if (std::fgets(line, sizeof line, pipe) == nullptr) {
        line[0] = '\0';
    }
    const int status = pclose(pipe);
    std::string version = line;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
        version.pop_back();
    }
    return status == 0 ? version : "unavailable (" + version + ")";
}

// Checks the counter, loads the real logs, measures every selected combination and then prints the
// results. Returns 1 if the check or any export failed, otherwise 0.
int run(const Settings& s) {
    // The allocation counter must see the library's allocations.
    {
        char* out = nullptr;
        alloc_counter_start();
        const int status = extract_flow_features_json("[{\"flow\":{\"age\":1}}]", nullptr, &out);
        alloc_counter_stop();
        // Without this check, a build in which the library's allocations bypass the wrappers would
        // report peaks of 0 as if they were results. The call count remains valid after the stop.
        if (status != 0 || alloc_counter_calls() == 0) {
            std::fprintf(stderr, "netfeat-bench: the allocation counter sees no allocation\n");
            return 1;
        }
        free_allocated(out);
    }

    std::vector<RealEvent> real;
    if (s.real) {
        // A missing directory is only a notice: the list stays empty and the loop below skips the
        // real source, so the generated inputs are still measured.
        if (fs::is_directory(s.real_dir)) {
            real = load_real_events(s.real_dir);
        } else {
            std::fprintf(stderr, "netfeat-bench: no real monitor logs at %s: skipped\n",
                         s.real_dir.c_str());
        }
    }

    std::printf(
        "netfeat-bench: %ld cores, %s; simdjson %s on-demand kernel %s (stage 1 at run "
        "time: %s); %s\n\n",
        sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), simd_version().c_str(),
        simd_compiled_kernel().c_str(), simd_runtime_kernel().c_str(), python_version(s).c_str());
    // Shows the heading before the long measurements start, even when the output goes to a file or
    // a pipe.
    std::fflush(stdout);

    std::vector<Row> rows;
    // A size of 100 gives "100 MB" and 2.5 gives "2.5 MB".
    const std::string large_label = fixed(s.size_mb, s.size_mb < 10 ? 1 : 0) + " MB";
    const std::string small_label = std::to_string(s.small_events) + " ev";
    for (Export e : s.exports) {
        for (int source = 0; source < 2; ++source) {
            // Source 0 is generated and 1 is the real logs; in the inner loop size 0 is small and
            // 1 is large.
            if ((source == 0 && !s.generated) || (source == 1 && (!s.real || real.empty()))) {
                continue;
            }
            for (int size = 0; size < 2; ++size) {
                const bool small = size == 0;
                if ((small && !s.small) || (!small && !s.large)) {
                    continue;
                }
                const std::string name = source == 0 ? "generated" : "real logs";
                // The large batch of real logs is labelled "all" because it takes every matching
                // event, whatever --size-mb says.
                const std::string batch = small ? small_label : source == 0 ? large_label : "all";
                // Progress goes to the error stream, so standard output can be redirected and
                // holds only the report.
                std::fprintf(stderr, "netfeat-bench: %s, %s, %s\n", export_name(e), name.c_str(),
                             batch.c_str());
                // Created for each combination and released at the end of the iteration, so large
                // generated texts are not all held at once.
                const Input input =
                    source == 0 ? generated_input(e, small, s) : real_input(e, small, real, s);
                rows.push_back(measure(name, batch, e, input, s));
            }
        }
    }

    // Nothing is printed until everything has been measured, so an exception during a measurement
    // leaves neither table nor CSV.
    print_table(rows);
    std::printf(
        "\nMB = 10^6 bytes of input (events, plus labels for tag). Rates: input / best time of one "
        "call (export, (a) and (b) timed in interleaved rounds, each at least %d repetitions and "
        "%.2g s). (a) nlohmann-json parse + dump; (b) simdjson "
        "on-demand scan of the members the export reads (tag: every member), its parser reused "
        "between calls; (b) peak: the heap of a fresh parser's first scan; (c) bench/peer.py, "
        "Python json.loads + dict walk + json.dumps. ÷(x): export rate "
        "/ rate of (x). peak: highest live heap bytes during one call above the level at its "
        "start; budget: input + 2 x output + 16 MB.\n",
        s.reps, s.min_time);
    if (!s.csv.empty()) {
        write_csv(rows, s.csv);
    }
    // Looked at last, so the table and the CSV file are complete even when the exit status reports
    // a failed export.
    for (const Row& r : rows) {
        if (r.status != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace netfeat_bench

// Selects one of three benchmarks. The reader mode is tested first and wins if --tool is given
// too. Both special modes receive only the fields copied here, so options such as --min-time or
// --exports have no effect on them.
int main(int argc, char** argv) {
    try {
        const netfeat_bench::Settings s = netfeat_bench::parse_settings(argc, argv);
        if (s.reader) {
            netfeat_bench::ReaderSettings t;
            // Without --size-mb the mode's own default stays in force; the usage text gives 200
            // for the reader and 400 for the tool.
            if (s.size_given)
                t.size_mb = s.size_mb;
            t.reps = s.reps;
            t.seed = s.seed;
            t.unusual = s.unusual;
            t.work_dir = s.work_dir;
            return netfeat_bench::run_reader_cost(t);
        }
        if (s.tool) {
            netfeat_bench::ToolSettings t;
            t.tool = s.tool_path;
            if (s.size_given)
                t.size_mb = s.size_mb;
            t.reps = s.reps;
            t.seed = s.seed;
            t.unusual = s.unusual;
            t.work_dir = s.work_dir;
            return netfeat_bench::run_tool_cost(t);
        }
        return netfeat_bench::run(s);
    } catch (const std::exception& e) {
        // Bad options, unreadable logs and failed writes all arrive here as exceptions and become
        // one line of text and status 1.
        std::fprintf(stderr, "netfeat-bench: %s\n", e.what());
        return 1;
    }
}
