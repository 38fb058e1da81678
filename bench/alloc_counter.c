// Replacement allocator entry points that count live and peak heap bytes.
// glibc supports replacing malloc this way; the real work is done by its
// __libc_* functions, so blocks stay glibc's and malloc_usable_size works.
#define _GNU_SOURCE
#include "alloc_counter.h"

#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <unistd.h>

// Every wrapper obtains or releases memory through glibc and books the block's usable size in
// static counters shared by all of them. note_alloc and note_free change those counters only while
// tracking is set. A measurement runs from alloc_counter_start to alloc_counter_stop, and the call
// count stays readable afterwards.
extern void* __libc_malloc(size_t size);
extern void __libc_free(void* ptr);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int tracking;
static long long live_bytes;
static long long peak_bytes;
static long long calls;

static void note_alloc(void* ptr) {
    if (tracking && ptr != NULL) {
        live_bytes += (long long)malloc_usable_size(ptr);
        ++calls;
        if (live_bytes > peak_bytes) {
            peak_bytes = live_bytes;
        }
    }
}

// Must run before the block is released, because its size is read from the block. Freeing a block
// older than the start also subtracts, so the live count can go below 0.
static void note_free(void* ptr) {
    if (tracking && ptr != NULL) {
        live_bytes -= (long long)malloc_usable_size(ptr);
    }
}

void alloc_counter_start(void) {
    live_bytes = 0;
    peak_bytes = 0;
    calls = 0;
    tracking = 1;
}

long long alloc_counter_stop(void) {
    tracking = 0;
    return peak_bytes;
}

long long alloc_counter_calls(void) {
    return calls;
}

void* malloc(size_t size) {
    void* ptr = __libc_malloc(size);
    note_alloc(ptr);
    return ptr;
}

void free(void* ptr) {
    note_free(ptr);
    __libc_free(ptr);
}

void* calloc(size_t count, size_t size) {
    void* ptr = __libc_calloc(count, size);
    note_alloc(ptr);
    return ptr;
}

void* realloc(void* ptr, size_t size) {
    // The old size is read first because a successful realloc may already have released the block.
    // A failed one leaves the block in place, so the counters stay as they were.
    const long long old_size = (tracking && ptr != NULL) ? (long long)malloc_usable_size(ptr) : 0;
    void* result = __libc_realloc(ptr, size);
    if (tracking && (result != NULL || size == 0)) {
        live_bytes -= old_size;
        note_alloc(result);
    }
    return result;
}

void* memalign(size_t alignment, size_t size) {
    void* ptr = __libc_memalign(alignment, size);
    note_alloc(ptr);
    return ptr;
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* ptr = memalign(alignment, size);
    if (ptr == NULL) {
        return ENOMEM;
    }
    *out = ptr;
    return 0;
}

void* valloc(size_t size) {
    return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void* pvalloc(size_t size) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    return memalign(page, (size + page - 1) & ~(page - 1));
}
