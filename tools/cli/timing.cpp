/*
 * Measures where a run spends its time and words it as one line. Library calls add to the shared
 * clock that library_clock() returns, and timings_line() sets those sums against the CPU time of
 * the whole process. The flag is only stored here; timings_line() does not test it.
 */
#include "timing.h"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>

namespace nfcli {

namespace {

bool g_enabled = false;
// Set during static initialisation, so the elapsed time also covers option parsing.
const auto g_started = std::chrono::steady_clock::now();

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

std::string fixed(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

}  // namespace

CallClock& library_clock() {
    static CallClock clock;
    return clock;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void enable_timings() {
    g_enabled = true;
}

bool timings_enabled() {
    return g_enabled;
}

std::string timings_line() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system time; subtracting the library's share leaves the tool's: 1.20 - 0.52 = 0.68
    // s.
    const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const CallClock& lib = library_clock();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
    return "timings: " + fixed(cpu) + " s of CPU: " + fixed(lib.cpu) + " s in libnetfeat (" +
           std::to_string(lib.calls) + (lib.calls == 1 ? " call), " : " calls), ") +
           fixed(cpu - lib.cpu) + " s in the tool (reading, checking, splitting, writing); " +
           fixed(elapsed) + " s elapsed; " + std::to_string(lib.bytes) +
           " bytes of events handed to libnetfeat";
}

}  // namespace nfcli
