// netfeat-bench-context: the context windows' heap on a log where every
// event has a new source, the case that holds the most sources. The log runs
// at a fixed rate of events per second of log time for longer and longer;
// the peak heap should stop growing once the log is longer than the longest
// window plus the lateness, since sources older than that are let go.
//
// usage: netfeat-bench-context [events per second] (default 10)
// Prints one Markdown table. The figures are heap bytes counted by the
// allocator wrappers (alloc_counter.c), so they do not vary between runs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "features/context.h"

namespace {

using netfeat::features::Cell;
using netfeat::features::ContextEvent;
using netfeat::features::ContextSettings;
using netfeat::features::ContextWindows;
using netfeat::features::EventKind;

std::string stamp(long long second) {
    // 2021-06-06T00:00:00Z plus `second`, within 2021-06 .. 2021-07.
    const long long day = 6 + second / 86400, rest = second % 86400;
    char text[96];
    std::snprintf(text, sizeof text, "2021-%02lld-%02lldT%02lld:%02lld:%02lld.500000+0000",
                  day > 30 ? 7LL : 6LL, day > 30 ? day - 30 : day, rest / 3600, rest / 60 % 60,
                  rest % 60);
    return text;
}

struct Run {
    long long events, peak, held;
    std::size_t sources, estimate;
};

Run run(const ContextSettings& settings, long long rate, long long seconds) {
    alloc_counter_start();
    Run r{};
    {
        ContextWindows windows(settings);
        std::vector<Cell> row(windows.columns().size());
        std::string src, time;
        ContextEvent e;
        e.kind = EventKind::flow;
        e.dest_ip = "192.0.2.1";
        e.has_dest_port = true;
        e.dest_port = 443;
        for (long long s = 0; s < seconds; ++s) {
            time = stamp(s);
            e.timestamp = time;
            for (long long i = 0; i < rate; ++i) {
                const long long n = s * rate + i;
                src = "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) +
                      "." + std::to_string(n & 255) + "/" + std::to_string(n >> 24);
                e.src_ip = src;
                windows.next(e, row.data());
            }
        }
        r.events = seconds * rate;
        r.sources = windows.sources();
        r.estimate = windows.memory_bytes();
    }
    r.peak = alloc_counter_stop();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const long long rate = argc > 1 ? std::atoll(argv[1]) : 10;
    if (rate <= 0) {
        std::fprintf(stderr, "usage: netfeat-bench-context [events per second]\n");
        return 2;
    }
    std::printf(
        "Context windows, every event a new source, %lld events per second of log time.\n"
        "Bound: the sources whose latest event is within 1.25 x (longest window + "
        "lateness) of the log's latest time.\n\n",
        rate);
    std::printf(
        "| windows | lateness | log hours | events | sources held | bound (sources) | "
        "peak heap MB | peak bytes per source held at the end "
        "|\n|---|---|---|---|---|---|---|---|\n");
    const ContextSettings settings[] = {{{60}, 120}, {{60, 3600}, 120}};
    for (const auto& s : settings) {
        long long longest = 0;
        std::string names;
        for (const auto w : s.windows) {
            longest = std::max<long long>(longest, w + s.lateness);
            names += (names.empty() ? "" : "+") + netfeat::features::window_name(w);
        }
        for (const long long hours : {1, 2, 4, 8}) {
            const Run r = run(s, rate, hours * 3600);
            const long long bound = rate * longest * 5 / 4;
            std::printf("| %s | %us | %lld | %lld | %zu | %lld | %.1f | %.0f |\n", names.c_str(),
                        s.lateness, hours, r.events, r.sources, bound, r.peak / 1e6,
                        static_cast<double>(r.peak) / static_cast<double>(r.sources));
        }
    }
    return 0;
}
