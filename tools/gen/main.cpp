// netfeat-gen: writes a deterministic, realistic network-monitor event log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "generator.h"

namespace {

// Turns command-line options into a generator configuration, then streams the generated log to
// standard output or a file, with an optional side file listing the unusual events. Arguments are
// parsed and checked before any file is opened, so a usage error leaves existing files untouched.
// The generator then pushes text pieces and truth records through two callbacks that share one
// success flag. After generation the streams are closed or flushed, and that flag decides the
// result. The exit status is 2 for a usage error, 1 for a file that cannot be opened or written,
// and 0 otherwise.
const char kUsage[] =
    "usage: netfeat-gen [--events N] [--bytes N] [--seed S] [--protocols LIST]\n"
    "                   [--unusual RATE] [--format ndjson|array|batch]\n"
    "                   [--anomaly-rate RATE] [--kinds classic|all] [--truth FILE]\n"
    "                   [-o FILE]\n"
    "\n"
    "Writes a network-monitor event log, the same bytes for the same options.\n"
    "  --events N        stop after N events\n"
    "  --bytes N         stop once the text reaches about N bytes (suffixes k, M, G)\n"
    "                    (with neither limit: 1000 events; at least one event always)\n"
    "  --seed S          PRNG seed (default 1)\n"
    "  --protocols LIST  mix of flow,http,dns,tls (default all four; a name\n"
    "                    listed twice is drawn twice as often)\n"
    "  --unusual RATE    fraction of events with unusual values: huge counters,\n"
    "                    very long URLs, user agents and DNS names, odd statuses,\n"
    "                    states and codes (default 0)\n"
    "  --kinds K         classic: the unusual values above (default); all: also\n"
    "                    what attacks leave: port scans (bursts of tiny flows from\n"
    "                    one source), exfiltration, DNS tunnelling and DGA names,\n"
    "                    user agents of odd length, SQL injection URLs, obsolete\n"
    "                    TLS versions\n"
    "  --truth FILE      write a header line (\"# netfeat-gen truth: ...\"), then\n"
    "                    the line of every unusual event, its protocol and what\n"
    "                    is unusual about it (LINE<TAB>PROTOCOL<TAB>KIND) to FILE;\n"
    "                    the log is the same with or without it\n"
    "  --format F        ndjson: one event per line (default); array: one JSON\n"
    "                    array of events; batch: an object with one list of\n"
    "                    tagged events per protocol\n"
    "  --anomaly-rate R  batch: fraction of events with \"anomaly\":true (default 0.05)\n"
    "  -o FILE           write to FILE instead of standard output\n";

// Reads a decimal count with an optional decimal suffix, so "64k" gives 64000 and not 65536. The
// event limit, the byte limit and the seed all go through here, so "--seed 2k" means seed 2000.
// Bad text throws, and the handler in main turns that into a usage message.
std::uint64_t parse_size(const char* text) {
    char* end = nullptr;
    // strtoull signals a value out of range only through errno, which it never clears on success,
    // so a leftover error would reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // An unmoved end pointer means no digits were found, as with an empty argument. The minus sign
    // needs its own test because strtoull accepts "-1" and wraps it to a huge unsigned value.
    if (end == text || errno != 0 || text[0] == '-') {
        throw std::invalid_argument(std::string("not a count: ") + text);
    }
    std::uint64_t scale = 1;
    if (*end == 'k' || *end == 'K') {
        scale = 1000;
        ++end;
    } else if (*end == 'M') {
        scale = 1000 * 1000;
        ++end;
    } else if (*end == 'G') {
        scale = 1000 * 1000 * 1000;
        ++end;
    }
    // After the number and at most one suffix the text must end, so "5kk", "5kB" and a lowercase
    // "5m" are refused.
    if (*end != '\0') {
        throw std::invalid_argument(std::string("not a count: ") + text);
    }
    return value * scale;
}

double parse_rate(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Writing the lower bound as a negated comparison also rejects "nan", which strtod accepts and
    // for which every ordered comparison is false. Infinity fails the upper bound, and "5%" fails
    // because the percent sign is left over.
    if (end == text || *end != '\0' || !(value >= 0.0) || value > 1.0) {
        throw std::invalid_argument(std::string("not a rate between 0 and 1: ") + text);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    netfeat_gen::Options options;
    // Replaces the library default of 0, so a batch gets some tagged anomalies unless
    // --anomaly-rate says otherwise.
    options.anomaly_rate = 0.05;
    const char* output = nullptr;
    const char* truth_path = nullptr;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            // Every option except help takes a value, so this test comes before the name is looked
            // at. An unknown option in last place is therefore reported as missing its value.
            if (i + 1 >= argc) {
                throw std::invalid_argument("missing value after " + arg);
            }
            // Advancing the index here makes the loop step over pairs. The value is taken as it
            // stands even if it begins with a dash, and a repeated option overwrites the earlier
            // one. The pointer refers to argv, so the paths kept from it stay valid until main
            // ends.
            const char* value = argv[++i];
            if (arg == "--events") {
                options.events = parse_size(value);
            } else if (arg == "--bytes") {
                options.bytes = parse_size(value);
            } else if (arg == "--seed") {
                options.seed = parse_size(value);
            } else if (arg == "--protocols") {
                options.protocols = netfeat_gen::parse_protocols(value);
            } else if (arg == "--unusual") {
                options.unusual = parse_rate(value);
            } else if (arg == "--anomaly-rate") {
                options.anomaly_rate = parse_rate(value);
            } else if (arg == "--format") {
                const std::string format = value;
                if (format == "ndjson") {
                    options.format = netfeat_gen::Format::ndjson;
                } else if (format == "array") {
                    options.format = netfeat_gen::Format::array;
                } else if (format == "batch") {
                    options.format = netfeat_gen::Format::batch;
                } else {
                    throw std::invalid_argument("unknown format: " + format);
                }
            } else if (arg == "--kinds") {
                const std::string kinds = value;
                if (kinds == "classic") {
                    options.kinds = netfeat_gen::Kinds::classic;
                } else if (kinds == "all") {
                    options.kinds = netfeat_gen::Kinds::all;
                } else {
                    throw std::invalid_argument("unknown kinds: " + kinds);
                }
            } else if (arg == "--truth") {
                truth_path = value;
            } else if (arg == "-o" || arg == "--output") {
                output = value;
            } else {
                throw std::invalid_argument("unknown option: " + arg);
            }
        }
    } catch (const std::exception& e) {
        // Errors from the protocol list parser arrive here too, along with those thrown above.
        std::fprintf(stderr, "netfeat-gen: %s\n%s", e.what(), kUsage);
        return 2;
    }
    // The generator refuses to run without a limit. With --bytes alone the event count stays 0,
    // meaning unlimited, while an explicit "--events 0" without a byte limit also becomes 1000.
    if (options.events == 0 && options.bytes == 0) {
        options.events = 1000;
    }
    // The generator throws on this combination, but it is called outside the try block above, so
    // the check here yields a normal usage error.
    if (truth_path != nullptr && options.format == netfeat_gen::Format::batch) {
        std::fprintf(stderr, "netfeat-gen: --truth needs the ndjson or array format\n%s", kUsage);
        return 2;
    }
    std::FILE* truth_file = nullptr;
    if (truth_path != nullptr) {
        // Binary mode keeps newlines untranslated on every platform; the log file is opened the
        // same way.
        truth_file = std::fopen(truth_path, "wb");
        if (truth_file == nullptr) {
            std::fprintf(stderr, "netfeat-gen: cannot open %s: %s\n", truth_path,
                         std::strerror(errno));
            return 1;
        }
        // The header says what the file is and which log it describes, so
        // that a reader can refuse a file of another kind.
        if (std::fprintf(truth_file,
                         "# netfeat-gen truth: line, protocol, kind of each unusual event "
                         "(tab-separated); every other event is ordinary; log=%s seed=%llu "
                         "unusual=%g kinds=%s\n",
                         output == nullptr ? "-" : output,
                         static_cast<unsigned long long>(options.seed), options.unusual,
                         options.kinds == netfeat_gen::Kinds::all ? "all" : "classic") < 0) {
            std::fprintf(stderr, "netfeat-gen: cannot write %s: %s\n", truth_path,
                         std::strerror(errno));
            return 1;
        }
    }

    std::FILE* file = output == nullptr ? stdout : std::fopen(output, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "netfeat-gen: cannot open %s: %s\n", output, std::strerror(errno));
        return 1;
    }
    bool ok = true;
    // Stays empty unless a truth file was requested, which tells the generator that nobody is
    // listening.
    netfeat_gen::TruthSink truth;
    if (truth_file != nullptr) {
        truth = [&](std::uint64_t line, netfeat_gen::Protocol protocol, const char* kind) {
            if (std::fprintf(truth_file, "%llu\t%s\t%s\n", static_cast<unsigned long long>(line),
                             netfeat_gen::protocol_name(protocol), kind) < 0) {
                ok = false;
            }
        };
    }
    netfeat_gen::generate(
        options,
        [&](std::string_view piece) {
            // The callback cannot stop the generator, so after a failure the remaining pieces are
            // dropped while generation runs to its end. A failed truth record sets the same flag
            // and so also ends log output.
            if (ok && !piece.empty() &&
                std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
                ok = false;
            }
        },
        truth);
    // Buffered data may reach the disk only at close, so a full disk can first show up here.
    if (truth_file != nullptr && std::fclose(truth_file) != 0) {
        ok = false;
    }
    // Standard output is not closed below, so this flush is what reveals its late write errors
    // before the exit status is chosen.
    if (std::fflush(file) != 0) {
        ok = false;
    }
    if (output != nullptr && std::fclose(file) != 0) {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "netfeat-gen: write failed: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
