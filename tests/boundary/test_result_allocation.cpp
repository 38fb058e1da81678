// A result buffer that cannot be allocated gives status 2 with *out null.
// This test binary replaces malloc: while armed, a malloc called directly
// from libnetfeat's own code (only the result buffer is) returns null.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support.h"

#include "sanitized.h"

#ifndef NETFEAT_SANITIZED
// The C library's own entry to its allocator. The replacement below needs it because calling
// malloc there would call itself.
extern "C" void* __libc_malloc(std::size_t size);

namespace {
// The library occupies [g_lib_begin, g_lib_end). An end of 0 means that the range has not been
// looked up yet.
std::uintptr_t g_lib_begin = 0;
std::uintptr_t g_lib_end = 0;
bool g_armed = false;
int g_refused = 0;
}  // namespace

// A definition in the executable takes precedence over the C library's, so calls from the shared
// library arrive here too.
extern "C" void* malloc(std::size_t size) {
    // The return address lies in the code that called malloc directly. Memory obtained through
    // operator new returns into the C++ runtime instead, so parsing and building the result still
    // work while armed.
    const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    if (g_armed && caller >= g_lib_begin && caller < g_lib_end) {
        ++g_refused;
        return nullptr;
    }
    return __libc_malloc(size);
}

namespace {

// Finds the address range of the loaded libnetfeat.so.
int find_library(struct dl_phdr_info* info, std::size_t, void*) {
    if (std::strstr(info->dlpi_name, "libnetfeat.so") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        // Segment addresses are relative to the load address. With a load address of 0x7000,
        // segments at 0 (size 0x1000) and 0x2000 (size 0x500) give the range 0x7000 to 0x9500.
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t end = begin + ph.p_memsz;
        if (g_lib_begin == 0 || begin < g_lib_begin)
            g_lib_begin = begin;
        if (end > g_lib_end)
            g_lib_end = end;
    }
    // A nonzero return ends the walk over the loaded objects.
    return 1;
}

// Refuses allocations for the length of a scope. The range is looked up before arming, and
// g_refused is reset on entry but not on exit, so it can be read after the scope ends.
struct Armed {
    Armed() {
        if (g_lib_end == 0)
            dl_iterate_phdr(find_library, nullptr);
        g_refused = 0;
        g_armed = true;
    }
    ~Armed() { g_armed = false; }
};

struct Case {
    const char* name;
    netfeat_test::Export fn;
    const char* first;
    const char* second;
};

TEST(ResultAllocation, EveryExportGivesStatus2AndNullOut) {
    const Case cases[] = {
        {"flow", extract_flow_features_json, R"([{"flow":{"age":1}}])", nullptr},
        {"http", extract_http_features_json, R"([{"http":{"url":"/"}}])", nullptr},
        {"dns", extract_dns_features_json, R"([{"dns":{"rrname":"a"}}])", nullptr},
        {"tls", extract_tls_features_json, R"([{"tls":{"sni":"a"}}])", nullptr},
        {"meta", extract_meta_features_json, R"({"flow":[{"src_ip":"a"}]})", nullptr},
        {"tag", tag_anomalies_json, R"([{}])", "[-1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        netfeat_test::Call result;
        {
            Armed armed;
            result = netfeat_test::call(c.fn, c.first, c.second);
        }
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.out_null);
        EXPECT_EQ(result.err, "");
        // Exactly one refusal shows that the failure came from the result buffer and that the
        // export did not try again.
        EXPECT_EQ(g_refused, 1);
        // The process goes on: the same call succeeds once memory is back.
        EXPECT_EQ(netfeat_test::call(c.fn, c.first, c.second).status, 0);
    }
}

TEST(ResultAllocation, InputShapeStatusesNeverAllocate) {
    Armed armed;
    // Status 2 also stands for a failed allocation, so the status alone cannot tell the two apart;
    // the zero count at the end does.
    EXPECT_EQ(netfeat_test::call(tag_anomalies_json, "{}", "[]").status, 2);
    EXPECT_EQ(netfeat_test::call(tag_anomalies_json, "[1]", "[1,2]").status, 3);
    EXPECT_EQ(g_refused, 0);
}

}  // namespace

#else

TEST(ResultAllocation, NotUnderSanitizers) {
    GTEST_SKIP() << "malloc cannot be replaced under a sanitizer runtime";
}

#endif
