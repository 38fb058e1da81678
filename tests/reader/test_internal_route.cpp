// The routing stage on its own: what it hands out for each line, by each of
// its three routes, and how its steps cover the lines.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "reader/route.h"

using nfreader::RoutedLine;
using nfreader::Router;

namespace {

// What a line came to, whatever the route: "blank", "too long", "bad", or
// "event <type> <object|unparsed>" (the type "-" when there is none).
std::string verdict(const RoutedLine& l) {
    switch (l.kind) {
        case RoutedLine::Kind::blank:
            return "blank";
        case RoutedLine::Kind::too_long:
            return "too long";
        case RoutedLine::Kind::bad:
            return "bad";
        case RoutedLine::Kind::event:
            break;
    }
    // The stream and the single walk find some bad lines only by the full
    // check, after their facts: the same verdict for the line.
    if (l.check == RoutedLine::Check::bad)
        return "bad";
    return "event " + (l.facts->has_type ? l.facts->type : std::string("-")) +
           (l.check == RoutedLine::Check::object ? " object" : " unparsed");
}

struct Line {
    std::string verdict;
    std::string field;   // the first text field's text, "<absent>" when absent
    std::string reason;  // of a bad or too long line
};

struct Routed {
    std::vector<Line> lines;  // one per line covered
    std::vector<std::uint64_t> step_lines;
};

// The text with simdjson's padding after it, as the read buffer holds it.
struct Buffer {
    explicit Buffer(const std::string& text) : bytes(text), size(text.size()) {
        bytes.append(simdjson::SIMDJSON_PADDING, '\0');
    }
    const char* begin() const { return bytes.data(); }
    const char* end() const { return bytes.data() + size; }
    const char* padded_end() const { return bytes.data() + bytes.size(); }
    std::string bytes;
    std::size_t size;
};

// Routes all of `text`; with `cut_every` > 0, starts the router afresh at
// the next line after every that many steps, as a batch ending there does.
Routed route(const std::string& text, const std::vector<std::string>& fields,
             std::size_t max_line = 1000, bool event_list = false, std::size_t cut_every = 0) {
    const Buffer buf(text);
    Router router;
    EXPECT_TRUE(router.ready());
    router.begin_pass(fields, max_line);
    router.start(buf.begin(), buf.end(), buf.padded_end(), event_list);
    Routed run;
    RoutedLine step;
    const char* at = buf.begin();
    std::size_t bytes = 0;
    while (router.next(step)) {
        EXPECT_GE(step.lines, 1u);
        Line line{verdict(step), "<absent>", ""};
        if (line.verdict == "bad" || line.verdict == "too long")
            line.reason = step.reason;
        if (step.kind == RoutedLine::Kind::event && !fields.empty() && step.facts->field_present[0])
            line.field = step.facts->field_text[0];
        run.lines.push_back(line);
        for (std::uint64_t i = 1; i < step.lines; ++i)  // blank lines handed with it
            run.lines.push_back(Line{"blank", "<absent>", ""});
        run.step_lines.push_back(step.lines);
        EXPECT_GT(step.next, at);
        at = step.next;
        bytes += step.bytes;
        if (cut_every > 0 && run.step_lines.size() % cut_every == 0)
            router.start(at, buf.end(), buf.padded_end(), event_list);
    }
    EXPECT_EQ(at, buf.end());
    // Every line's bytes, counted with one newline each.
    EXPECT_EQ(bytes, text.size() + (text.empty() || text.back() == '\n' ? 0 : 1));
    return run;
}

struct Case {
    std::string line;
    const char* verdict;
    const char* field;  // src_ip's text ("<absent>"), by the routes that read fields
};

using namespace std::string_literals;

const std::vector<Case> kCases = {
    {R"({"event_type":"flow","src_ip":"10.0.0.1"})", "event flow object", "10.0.0.1"},
    {"", "blank", "<absent>"},
    {" \t\r", "blank", "<absent>"},
    {"garbage", "bad", "<absent>"},
    {"[1,2]", "bad", "<absent>"},
    {R"({"event_type":"tls"} {"x":1})", "bad", "<absent>"},
    {"\xEF\xBB\xBF{\"event_type\":\"dns\",\"src_ip\":7}", "event dns object", "7"},
    {" \xEF\xBB\xBF{}", "bad", "<absent>"},
    {R"({"ev\u0065nt_type":"http","src_ip":{"a":[1]}})", "event http object", R"({"a":[1]})"},
    {R"({"event_type":"tls","event_type":"http"})", "event http object", "<absent>"},
    {R"({"event_type":"http","event_type":7})", "event - object", "<absent>"},
    {R"({"event_type":"flow","flow":{"age":99999999999999999999}})", "event flow unparsed",
     "<absent>"},
    {"{\"event_type\":\"http\",\"x\":\"a\0b\"}"s, "bad", "<absent>"},  // a raw NUL
    {R"({"event_type":"alert","src_ip":null,"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
     "too long", "<absent>"},
    {R"(  {"event_type":"dns","src_ip":"::1"}  )", "event dns object", "::1"},
};

std::string fixture() {
    std::string text;
    for (const Case& c : kCases)
        text += c.line + "\n";
    return text;
}

}  // namespace

// Each line gets the same verdict by the full check (no text fields), the
// document stream and the single walk, and the text fields read by the two
// that read them.
TEST(RouteStage, EveryRouteGivesEachLineTheSameValue) {
    const std::vector<std::string> none, src_ip{"src_ip"};
    const std::size_t max_line = 70;
    const std::string text = fixture();
    const Routed checked = route(text, none, max_line);
    const Routed streamed = route(text, src_ip, max_line);
    const std::size_t n = kCases.size();
    ASSERT_EQ(checked.lines.size(), n);
    ASSERT_EQ(streamed.lines.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(checked.lines[i].verdict, kCases[i].verdict);
        EXPECT_EQ(streamed.lines[i].verdict, kCases[i].verdict);
        EXPECT_EQ(streamed.lines[i].field, kCases[i].field);
        EXPECT_EQ(checked.lines[i].reason, streamed.lines[i].reason);
        // Alone after a line of two documents, which sends the stream
        // astray: the line is walked on its own.
        const Routed single = route("{} {}\n" + kCases[i].line + "\n", src_ip, max_line);
        ASSERT_EQ(single.lines.size(), 2u);
        EXPECT_EQ(single.lines[0].verdict, "bad");
        EXPECT_EQ(single.lines[1].verdict, kCases[i].verdict);
        EXPECT_EQ(single.lines[1].field, kCases[i].field);
        EXPECT_EQ(single.lines[1].reason, checked.lines[i].reason);
    }
    EXPECT_EQ(checked.lines[4].reason, "not a JSON object but an array");
    EXPECT_EQ(checked.lines[13].reason, "line of " + std::to_string(kCases[13].line.size()) +
                                            " bytes, longer than the limit of " +
                                            std::to_string(max_line));
}

// The document stream hands the blank lines before a document as one step
// and those after the last one with it, so that a batch ends only where the
// reader looks; started afresh after any step, as at a batch's end, it
// gives the same values.
TEST(RouteStage, StreamStepsCoverTheLinesAndRestartAnywhere) {
    const std::vector<std::string> src_ip{"src_ip"};
    const std::string text =
        "{\"event_type\":\"dns\"}\n\n "
        "\n{\"event_type\":\"tls\"}\n\n\n{\"event_type\":\"http\"}\n\n";
    const Routed whole = route(text, src_ip);
    EXPECT_EQ(whole.step_lines, (std::vector<std::uint64_t>{1, 2, 1, 2, 2}));
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        SCOPED_TRACE("cut every " + std::to_string(cut));
        const Routed cut_run = route(text, src_ip, 1000, false, cut);
        ASSERT_EQ(cut_run.lines.size(), whole.lines.size());
        for (std::size_t i = 0; i < whole.lines.size(); ++i)
            EXPECT_EQ(cut_run.lines[i].verdict, whole.lines[i].verdict) << i;
    }
    // The same for the fixture, whose bad lines send the stream astray.
    const Routed fixture_whole = route(fixture(), src_ip, 70);
    for (std::size_t cut = 1; cut <= 4; ++cut) {
        const Routed cut_run = route(fixture(), src_ip, 70, false, cut);
        ASSERT_EQ(cut_run.lines.size(), fixture_whole.lines.size());
        for (std::size_t i = 0; i < cut_run.lines.size(); ++i) {
            EXPECT_EQ(cut_run.lines[i].verdict, fixture_whole.lines[i].verdict) << i;
            EXPECT_EQ(cut_run.lines[i].field, fixture_whole.lines[i].field) << i;
        }
    }
    // A last line without its newline is a line too.
    EXPECT_EQ(route("{\"event_type\":\"dns\"}\n{}", src_ip).lines.size(), 2u);
}

// In an event list every valid JSON value is an event for the exact path;
// elsewhere a value that is no object is a bad line.
TEST(RouteStage, AnEventListHandsOnValuesThatAreNoObjects) {
    for (const auto& fields : {std::vector<std::string>{}, std::vector<std::string>{"src_ip"}}) {
        const Routed list = route("5\n[1]\n\"x\"\n{\"a\":1}\ngarbage\n", fields, 1000, true);
        ASSERT_EQ(list.lines.size(), 5u);
        EXPECT_EQ(list.lines[0].verdict, "event - unparsed");
        EXPECT_EQ(list.lines[1].verdict, "event - unparsed");
        EXPECT_EQ(list.lines[2].verdict, "event - unparsed");
        EXPECT_EQ(list.lines[3].verdict, "event - object");
        EXPECT_EQ(list.lines[4].verdict, "bad");
        const Routed log = route("5\n[1]\n", fields);
        EXPECT_EQ(log.lines[0].verdict, "bad");
        EXPECT_EQ(log.lines[1].verdict, "bad");
    }
}
