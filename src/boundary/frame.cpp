#include "boundary/frame.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "netfeat.h"

namespace netfeat {

namespace {

// nlohmann-json 3.11.2 reports a zero-byte text as an ordinary syntax error;
// later releases say that the input was empty. Callers match on that text,
// so every build reports the empty input the newer way, with the same
// exception type, id and position (line 1, column 1: the end of input was
// the first character read). Whitespace-only text keeps the ordinary message.
[[noreturn]] void throw_empty_input() {
    nlohmann::detail::position_t where;
    where.chars_read_total = 1;
    where.chars_read_current_line = 1;
    where.lines_read = 0;
    throw nlohmann::detail::parse_error::create(
        101, where,
        "attempting to parse an empty input; check that your input string or stream contains "
        "the expected JSON",
        nullptr);
}

// Builds the document exactly as Json::parse does, but refuses input nested
// deeper than NETFEAT_MAX_DEPTH before it is built: copying, comparing and
// serialising a document recurse once per level, and a few hundred thousand
// levels would overflow the stack.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    explicit DepthLimitedBuilder(Json& result) : json_sax_dom_parser(result, true) {}

    bool start_object(std::size_t size) {
        enter();
        return json_sax_dom_parser::start_object(size);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return json_sax_dom_parser::start_array(size);
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

  private:
    void enter() {
        if (++depth_ > NETFEAT_MAX_DEPTH)
            throw NestingTooDeep();
    }
    int depth_ = 0;
};

}  // namespace

NestingTooDeep::NestingTooDeep()
    : std::runtime_error("nesting limit exceeded: input nested deeper than " +
                         std::to_string(NETFEAT_MAX_DEPTH) + " arrays and objects") {}

Json parse_text(const char* text) {
    if (*text == '\0')
        throw_empty_input();
    Json result;
    DepthLimitedBuilder builder(result);
    Json::sax_parse(text, &builder);
    return result;
}

int hand_out(std::string_view text, char** out) {
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    *out = buffer;
    if (buffer == nullptr)
        return NETFEAT_NO_MEMORY;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return NETFEAT_OK;
}

int hand_out(const Json& doc, char** out) {
    return hand_out(std::string_view(doc.dump()), out);
}

void report_failure(const char* name, const char* what) noexcept {
    try {
        std::string line(name);
        line += "() error: ";
        line += what;
        line += '\n';
        // One write per line, so concurrent failures never split a line.
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    } catch (...) {
        // No memory for the line: write it in pieces.
        std::cerr << name << "() error: " << what << '\n';
    }
    std::cerr.flush();
}

}  // namespace netfeat

extern "C" NETFEAT_API void free_allocated(void* buffer) {
    std::free(buffer);
}
