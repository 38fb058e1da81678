// Memory running out part-way through a call: this test binary replaces the
// global operator new (only here, never in the library) so that the Nth
// allocation fails, or every allocation from the Nth on. Every export must
// then return status 1 with *out untouched, write exactly its one error line
// (the flow and DNS extractors) or nothing, hold on to nothing it allocated,
// and work normally on the next call.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support.h"

// The replacement operators below are malloc and free underneath.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Allocations through operator new that are not yet released.
long g_live = 0;
// 0: never fail. Otherwise the allocation numbered g_fail_at (counting from
// 1 since arming) fails, and with g_fail_after every later one too.
long g_fail_at = 0;
bool g_fail_after = false;
long g_count = 0;
bool g_armed = false;

void* allocate(std::size_t size) {
    if (g_armed) {
        ++g_count;
        if (g_fail_at != 0 && (g_count == g_fail_at || (g_fail_after && g_count > g_fail_at)))
            return nullptr;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr)
        ++g_live;
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr)
        return;
    --g_live;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace {

struct Case {
    const char* name;
    netfeat_test::Export fn;
    const char* first;
    const char* second;
    const char* reports;  // the name on its error line, or null for an export that writes none
};

// Inputs that take every export through its rows, its indicator or column
// handling and its serialisation.
const Case kCases[] = {
    {"flow", extract_flow_features_json,
     R"([{"flow":{"bytes_toclient":10,"age":3,"state":"new","reason":"timeout"}},)"
     R"({"flow":{"pkts_toserver":2,"state":"closed"}},{"src_ip":"10.0.0.1"}])",
     R"(["age","state_new","reason_timeout","extra"])", "extract_flow_features_json"},
    {"flow without columns", extract_flow_features_json,
     R"({"b":{"flow":{"state":"new"}},"a":{"flow":{"reason":"x","age":1}}})", nullptr,
     "extract_flow_features_json"},
    {"http", extract_http_features_json,
     R"([{"http":{"url":"/index.html","http_method":"GET","status":200,)"
     R"("http_user_agent":"curl","http_content_type":"text/html"},"flow":{"bytes_toclient":5}},)"
     R"({"http":{"status":-1.5}}])",
     R"(["url_len","status","missing"])", nullptr},
    {"dns", extract_dns_features_json,
     R"([{"dns":{"rrname":"example.org","rrtype":"A","rcode":"NOERROR","opcode":0,)"
     R"("answers":[{"rdata":"1.2.3.4"},{"rdata":"5.6.7.8"}]}},{"dns":{"rrname":{"x":[1,2]}}},7])",
     R"(["rrname_len","answer_count","extra"])", "extract_dns_features_json"},
    {"tls", extract_tls_features_json,
     R"([{"tls":{"sni":"example.org","version":"TLS 1.3","ja3":{"hash":"abc"},)"
     R"("ja3s":{"hash":"de"}}},{"tls":{}}])",
     R"(["sni_len","ja3_len","extra"])", nullptr},
    {"tag", tag_anomalies_json,
     // A repeated name replaces a value that holds arrays and objects.
     R"([{"flow":{"age":1},"list":[[0],{"a":[]}],"list":[1,[2,{"a":"b"}]]},null,)"
     R"({"dns":{"rrname":"x"}}])",
     "[-1,1,0]", nullptr},
    {"meta", extract_meta_features_json,
     R"({"flow":[{"src_ip":"10.0.0.1","anomaly":true},{"src_ip":"10.0.0.2"},)"
     R"({"src_ip":"10.0.0.1"}],"http":[{"anomaly":true}],"dns":[],"tls":[{}]})",
     R"(["count_flow_total","unique_src_ips","extra"])", nullptr},
};

struct Outcome {
    int status;
    bool out_untouched;
    std::string text;
    std::string err;  // everything written to stderr
    long leaked;      // allocations of the call still live afterwards
};

Outcome run(const Case& c, long fail_at, bool fail_after, long* allocations = nullptr) {
    static char sentinel;
    char* out = &sentinel;
    testing::internal::CaptureStderr();
    const long live_before = g_live;
    g_count = 0;
    g_fail_at = fail_at;
    g_fail_after = fail_after;
    g_armed = true;
    const int status = c.fn(c.first, c.second, &out);
    g_armed = false;
    const long leaked = g_live - live_before;
    if (allocations != nullptr)
        *allocations = g_count;
    std::string err = testing::internal::GetCapturedStderr();
    Outcome o{status, out == &sentinel, "", std::move(err), leaked};
    if (!o.out_untouched && out != nullptr) {
        o.text = out;
        free_allocated(out);
    }
    return o;
}

TEST(AllocationFailure, EveryExportFailsCleanlyWhereverMemoryRunsOut) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        run(c, 0, false);  // first use: lets the library set up what it keeps
        long total = 0;
        const Outcome good = run(c, 0, false, &total);
        ASSERT_EQ(good.status, 0);
        ASSERT_EQ(good.leaked, 0);
        ASSERT_EQ(good.err, "");
        ASSERT_GT(total, 10);
        for (const bool fail_after : {false, true}) {
            for (long n = 1; n <= total; ++n) {
                SCOPED_TRACE("allocation " + std::to_string(n) + (fail_after ? " and later" : ""));
                const Outcome o = run(c, n, fail_after);
                EXPECT_EQ(o.status, 1);
                EXPECT_TRUE(o.out_untouched);
                EXPECT_EQ(o.leaked, 0);
                EXPECT_EQ(o.err, c.reports != nullptr
                                     ? std::string(c.reports) + "() error: std::bad_alloc\n"
                                     : "");
                // The process goes on: the next call gives the full result.
                const Outcome again = run(c, 0, false);
                ASSERT_EQ(again.status, 0);
                EXPECT_EQ(again.text, good.text);
            }
        }
    }
}

}  // namespace
