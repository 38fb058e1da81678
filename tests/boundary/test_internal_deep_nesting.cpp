// Deeply nested documents. nlohmann-json parses and destroys a document
// without recursion, but serialising and copying it recurse once per level:
// a document of 100 000 nested arrays kills the process. parse_text() refuses
// anything nested deeper than NETFEAT_MAX_DEPTH while it parses, so no such
// document is ever built; up to the limit, an ordinary thread's stack holds.
#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>

#include "boundary/frame.h"
#include "netfeat.h"

#include "sanitized.h"

namespace {

using netfeat::Json;

constexpr std::size_t kMiB = 1024 * 1024;

// `depth` nested arrays, or objects whose only member is "a".
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
std::string nested_objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 2);
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "{}";
    return text + std::string(depth, '}');
}

// Runs `work` to its end on a new thread with a stack of `bytes`.
void on_thread(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto run = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Stack overflow: SIGSEGV, or under a sanitizer its report and exit code.
bool died_of_stack_overflow(int status) {
#ifdef NETFEAT_SANITIZED
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
    return testing::KilledBySignal(SIGSEGV)(status);
#endif
}

TEST(DeepNestingDeathTest, AnUnlimitedDocumentKillsTheProcessWhenSerialisedOrCopied) {
    // What the depth limit prevents: an ordinary 8 MiB thread stack, a
    // document the dependency parses without complaint, and then a crash.
    // An optimised build needs less stack per level than a debug build, so
    // the document is deep enough to overflow any build's stack.
    const std::string text = nested_arrays(1000000);
    const std::function<void(const Json&)> recursive_work[] = {
        [](const Json& doc) { EXPECT_FALSE(doc.dump().empty()); },
        [](const Json& doc) {
            const Json copy = doc;
            EXPECT_TRUE(copy.is_array());
        },
    };
    for (const auto& work : recursive_work) {
        EXPECT_EXIT(on_thread(8 * kMiB,
                              [&] {
                                  const Json doc = Json::parse(text);
                                  work(doc);
                              }),
                    died_of_stack_overflow, "");
    }
}

TEST(DeepNesting, ParseTextRefusesDocumentsDeeperThanTheLimit) {
    const std::string unclosed_objects = [] {
        std::string t;
        for (int i = 0; i < 1000000; ++i)
            t += "{\"\":";
        return t;
    }();
    const std::string texts[] = {
        nested_arrays(NETFEAT_MAX_DEPTH + 1),
        nested_objects(NETFEAT_MAX_DEPTH),  // the innermost {} is level 1001
        nested_arrays(100000),
        nested_objects(100000),
        nested_arrays(1000000),
        nested_objects(1000000),
        std::string(1000000, '['),  // never closed
        unclosed_objects,
        "[1,{\"a\":[" + nested_arrays(NETFEAT_MAX_DEPTH - 2) + "]}]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes)");
        try {
            (void)netfeat::parse_text(text.c_str());
            ADD_FAILURE() << "parsed";
        } catch (const netfeat::NestingTooDeep& e) {
            EXPECT_STREQ(
                e.what(),
                "nesting limit exceeded: input nested deeper than 1000 arrays and objects");
        }
    }
}

TEST(DeepNesting, DocumentsAtTheLimitAreSafeOnAnOrdinaryThread) {
    // Serialising, copying and comparing a document at the limit need far
    // less than the 8 MiB a thread gets by default (under a sanitizer the
    // frames are many times larger).
#ifdef NETFEAT_SANITIZED
    const std::size_t stack = 8 * kMiB;
#else
    const std::size_t stack = 512 * 1024;
#endif
    for (const std::string& text :
         {nested_arrays(NETFEAT_MAX_DEPTH), nested_objects(NETFEAT_MAX_DEPTH - 1)}) {
        on_thread(stack, [&] {
            const Json doc = netfeat::parse_text(text.c_str());
            EXPECT_EQ(doc.dump(), text);
            const Json copy = doc;
            EXPECT_EQ(copy, doc);
        });
    }
}

}  // namespace
