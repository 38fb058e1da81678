// Heap accounting for the benchmark harness: the harness binary replaces the
// C allocator's entry points with thin wrappers around glibc's own, so every
// allocation of the process (the shared library's, libstdc++'s operator new
// included) passes through them. While tracking is on they keep the live and
// the peak number of heap bytes (usable sizes of the blocks).
#ifndef NETFEAT_BENCH_ALLOC_COUNTER_H
#define NETFEAT_BENCH_ALLOC_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts tracking from a live count of 0 and a peak of 0. */
void alloc_counter_start(void);
/* Stops tracking; returns the highest live count seen since the start. */
long long alloc_counter_stop(void);
/* Number of allocations seen while tracking (to check that it works). */
long long alloc_counter_calls(void);

#ifdef __cplusplus
}
#endif

#endif
