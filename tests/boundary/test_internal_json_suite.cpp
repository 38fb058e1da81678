// parse_text() against the dependency's own parser on the JSON conformance
// suite and on the real monitor logs: the same documents and the same
// errors, except for the two things parse_text() decides itself (the
// nesting limit and the message for an empty text).
#include <gtest/gtest.h>

#include <string>

#include "boundary/frame.h"
#include "boundary/json_suite.h"
#include "real_logs/monitor_logs.h"

namespace {

using netfeat::Json;

// "ok" or the error's what() text.
template <class Parse>
std::string outcome(Parse&& parse, const std::string& text, Json& doc) {
    try {
        doc = parse(text);
        return "ok";
    } catch (const std::exception& e) {
        return e.what();
    }
}

void expect_same_as_dependency(const std::string& text) {
    Json ours;
    Json theirs;
    const std::string o =
        outcome([](const std::string& t) { return netfeat::parse_text(t.c_str()); }, text, ours);
    const std::string t =
        outcome([](const std::string& s) { return Json::parse(s); }, text, theirs);
    if (o.find("nesting limit exceeded") == 0 || (text.empty() && o != "ok"))
        return;  // decided by parse_text() itself
    EXPECT_EQ(o, t);
    EXPECT_EQ(ours, theirs);
}

TEST(JsonSuiteParse, AcceptedRejectedAndBuiltAsTheDependencyDoes) {
    const auto files = netfeat_test::json_suite_files();
    if (files.empty())
        GTEST_SKIP() << "../shared/data/json-suite is not there: the conformance suite is skipped";
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        Json doc;
        const std::string o = outcome(
            [](const std::string& t) { return netfeat::parse_text(t.c_str()); }, f.text, doc);
        if (f.verdict == 'y') {
            EXPECT_EQ(o, "ok");
        } else if (f.verdict == 'n') {
            EXPECT_NE(o, "ok");
        }
        expect_same_as_dependency(f.text);
    }
}

TEST(JsonSuiteParse, RealEventsAreBuiltAsTheDependencyDoes) {
    const std::string data = netfeat_test::shared_data_dir();
    if (data.empty())
        GTEST_SKIP() << "../shared/data is not there: the monitor logs are skipped";
    std::size_t events = 0;
    for (const std::string& log : netfeat_test::monitor_logs(data)) {
        const auto lines = netfeat_test::read_lines(log);
        for (const std::string& line : lines) {
            expect_same_as_dependency(line);
            ++events;
        }
        expect_same_as_dependency(netfeat_test::as_array(lines));
    }
    EXPECT_GT(events, 1000u);
}

TEST(JsonSuiteParse, RepeatedNamesKeepTheLastValueWhateverItReplaces) {
    const char* texts[] = {
        R"({"a":[1,{"b":[2]}],"a":3})",
        R"({"a":{"x":{"y":[]}},"b":1,"a":{"z":1}})",
        R"([{"a":[[[]]],"a":[[[1]]],"a":null}])",
    };
    for (const char* text : texts)
        expect_same_as_dependency(text);
}

}  // namespace
