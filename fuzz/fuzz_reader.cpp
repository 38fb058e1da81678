// libFuzzer target of the reader's line check: the input (after one byte of
// settings) is a log, and every line's verdict must be nlohmann-json's: a bad
// line record exactly for the lines that are not one JSON object within the
// nesting limit, nothing for blank lines, and every line accounted for.
//
// Settings byte: bit 0 hands the events to the extractors, bit 2 only the
// flow and dns events (otherwise every line is only checked and counted),
// bit 1 makes batches of one event.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "log_input.h"
#include "netfeat.h"
#include "netfeat_reader.h"

namespace {

using Json = nlohmann::json;

// Counts the nesting and refuses a top-level value that is not an object.
struct Oracle : nlohmann::json_sax<Json> {
    std::size_t depth = 0;
    bool value() { return depth > 0; }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return ++depth <= NETFEAT_MAX_DEPTH - 1; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return depth > 0 && ++depth <= NETFEAT_MAX_DEPTH - 1; }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

bool blank(std::string_view line) {
    if (line.substr(0, 3) == "\xEF\xBB\xBF")
        line.remove_prefix(3);
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

bool one_object(std::string_view line) {
    // nlohmann-json stops at a NUL byte as at the end of the text; JSON never
    // holds one raw, and the reader refuses such a line.
    if (line.find('\0') != std::string_view::npos)
        return false;
    Oracle oracle;
    return Json::sax_parse(line.begin(), line.end(), &oracle,
                           nlohmann::detail::input_format_t::json, true);
}

[[noreturn]] void broken(const char* what, std::uint64_t line) {
    std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(line), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzLog log;
    if (!fuzz_log(data, size, log))
        return 0;
    const unsigned settings = log.settings;
    const std::string_view text = log.text;
    const std::vector<std::string_view>& lines = log.lines;

    netfeat_reader* r = netfeat_reader_new();
    if (r == nullptr)
        return 0;
    netfeat_reader_set_protocols(r, (settings & 1)   ? 0xFu
                                    : (settings & 4) ? (1u << NETFEAT_FLOW) | (1u << NETFEAT_DNS)
                                                     : 0u);
    netfeat_reader_set_batch_events(r, (settings & 2) ? 1 : 10000);
    netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr);
    std::vector<char> bad(lines.size() + 1, 0);
    std::uint64_t lines_read = 0;
    const netfeat_batch* b = nullptr;
    int status;
    while ((status = netfeat_reader_next(r, &b)) == 1) {
        lines_read += netfeat_batch_lines_read(b);
        for (std::size_t i = 0; i < netfeat_batch_bad_lines(b); ++i) {
            int kind = -1;
            std::uint64_t line = 0;
            const char* reason = nullptr;
            netfeat_batch_bad_line(b, i, &kind, nullptr, &line, &reason);
            if (line < 1 || line > lines.size())
                broken("record for a line that is not there", line);
            if (reason == nullptr || *reason == '\0')
                broken("record without a reason", line);
            if (kind == NETFEAT_BAD_LINE)
                bad[line] = 1;
            else if (kind != NETFEAT_EVENT_REJECTED && kind != NETFEAT_NO_SECTION)
                broken("unexpected kind of record", line);
        }
    }
    if (status != 0)
        broken(netfeat_reader_error(r), 0);
    netfeat_reader_free(r);
    if (lines_read != lines.size())
        broken("not every line was accounted for", lines_read);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool expected_bad = !blank(lines[i]) && !one_object(lines[i]);
        if (expected_bad && !bad[i + 1])
            broken("a line nlohmann-json refuses was taken", i + 1);
        if (!expected_bad && bad[i + 1])
            broken("a line nlohmann-json takes was called bad", i + 1);
    }
    return 0;
}
