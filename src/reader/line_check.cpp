#include "reader/line_check.h"

#include <nlohmann/json.hpp>

namespace nfreader {
namespace {

using Json = nlohmann::json;

// SAX handler that only follows the nesting: the parser validates, the
// handler stops it at a top-level value that is not an object or at a
// nesting deeper than the line limit, and keeps the parser's message.
class Handler {
  public:
    std::string stop_reason;
    std::string parse_message;
    std::size_t parse_position = 0;

    bool null() { return value("null"); }
    bool boolean(bool) { return value("a boolean"); }
    bool number_integer(Json::number_integer_t) { return value("a number"); }
    bool number_unsigned(Json::number_unsigned_t) { return value("a number"); }
    bool number_float(Json::number_float_t, const std::string&) { return value("a number"); }
    bool binary(Json::binary_t&) { return value("binary data"); }
    bool string(std::string&) { return value("a string"); }
    bool start_object(std::size_t) { return enter(); }
    bool start_array(std::size_t) { return depth_ == 0 ? not_object("an array") : enter(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(std::string&) { return true; }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        parse_position = position;
        parse_message = ex.what();
        return false;
    }

  private:
    bool value(const char* kind) { return depth_ == 0 ? not_object(kind) : true; }
    bool enter() {
        if (++depth_ > kMaxLineDepth) {
            stop_reason = "nested deeper than " + std::to_string(kMaxLineDepth) + " levels";
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    bool not_object(const char* kind) {
        stop_reason = std::string("not a JSON object but ") + kind;
        return false;
    }
    std::size_t depth_ = 0;
};

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax
// error while parsing value - invalid literal; last read: 'x'" becomes
// "syntax error while parsing value - invalid literal; last read: 'x'".
std::string parse_reason(const std::string& what) {
    const std::size_t column = what.find(", column ");
    if (column != std::string::npos) {
        const std::size_t colon = what.find(": ", column);
        if (colon != std::string::npos)
            return what.substr(colon + 2);
    }
    const std::size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

}  // namespace

std::string bad_line_reason(std::string_view line) {
    // JSON text never holds a raw NUL byte, and both parsers would stop at
    // one as at the end of the text: the exports, which take C strings,
    // could never be handed what follows it.
    const std::size_t nul = line.find('\0');
    if (nul != std::string_view::npos)
        return "invalid byte NUL (column " + std::to_string(nul + 1) + ")";
    Handler handler;
    bool ok = false;
    try {
        ok = Json::sax_parse(line.begin(), line.end(), &handler,
                             nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return e.what();
    }
    if (ok)
        return {};
    if (!handler.stop_reason.empty())
        return handler.stop_reason;
    if (!handler.parse_message.empty())
        return parse_reason(handler.parse_message) + " (column " +
               std::to_string(handler.parse_position) + ")";
    return "not a JSON object";
}

}  // namespace nfreader
