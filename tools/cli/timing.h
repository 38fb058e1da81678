// Where a run's time goes: CPU time inside libnetfeat's calls against the
// CPU time of the whole process. Shown at the end of a run with --timings.
#pragma once

#include <cstdint>
#include <string>

namespace nfcli {

struct CallClock {
    double cpu = 0;   // seconds of CPU inside library calls
    double wall = 0;  // seconds elapsed inside library calls
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;  // of the events (first texts) handed to the calls
};

// The process-wide totals, added to by every library call.
CallClock& library_clock();

// CPU seconds of this thread, for timing one call.
double thread_cpu_seconds();

// Switched on by --timings.
void enable_timings();
bool timings_enabled();

// "timings: 1.20 s of CPU: 0.52 s in libnetfeat (40 calls), 0.68 s in the
// tool (reading, checking, splitting, writing); 1.25 s elapsed; 4000000
// bytes of events handed to libnetfeat".
std::string timings_line();

}  // namespace nfcli
