/*
 * Decides whether a log line is one JSON object and, on the way, copies the few member values that
 * routing needs into a LineFacts. LineScanner::scan() tries simdjson first and walks the parsed
 * object; a line that simdjson refuses, or that is no object, goes through a second parse by the
 * SAX handler, which gives the final verdict and the error text. check_line() uses that second
 * parse alone. Both readings go through role_of(), text_fact() and no_fact(), so that they agree
 * on what a member means and on repeated members.
 */
#include "scan.h"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <new>

namespace nfcli {

namespace {

using Json = nlohmann::json;

// SAX handler: validates by being driven through the whole line and notes
// the members routing needs. Returning false stops the parse.
class Handler {
  public:
    Handler(LineFacts& facts, bool want_flow) : facts_(facts), want_flow_(want_flow) {}

    // Set when the handler itself ends the parse; parse_message is set when the JSON library finds
    // a syntax error. full_parse() words its error from whichever is filled.
    std::string stop_reason;
    std::string parse_message;
    std::size_t parse_position = 0;

    bool null() { return value("null"); }
    bool boolean(bool) { return value("a boolean"); }
    bool number_integer(Json::number_integer_t) { return value("a number"); }
    bool number_unsigned(Json::number_unsigned_t) { return value("a number"); }
    bool number_float(Json::number_float_t, const std::string&) { return value("a number"); }
    bool binary(Json::binary_t&) { return value("binary data"); }

    bool string(std::string& s) {
        if (depth_ == 0)
            return not_object("a string");
        if (depth_ == 1)
            text_fact(facts_, top_role_, s);
        else if (depth_ == 2 && in_flow_)
            text_fact(facts_, flow_role_, s);
        return true;
    }

    // The old fact is cleared before the new one is set, so a repeated member starts afresh:
    // {"flow":{"state":"new"},"flow":{}} ends with an empty state.
    bool start_object(std::size_t) {
        value_in_container();
        if (depth_ == 1 && top_role_ == Role::dns)
            facts_.dns_object = true;
        else if (depth_ == 1 && top_role_ == Role::flow)
            in_flow_ = true;
        return enter();
    }
    bool start_array(std::size_t) {
        if (depth_ == 0)
            return not_object("an array");
        value_in_container();
        return enter();
    }
    // Back at depth 1 the object just closed was a direct member of the event, so a "flow" object
    // ends here. Objects nested inside it close at depth 2 or more and leave the flag alone.
    bool end_object() {
        --depth_;
        if (depth_ == 1)
            in_flow_ = false;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }

    // Keys at other depths are ignored, so the role of a top-level member survives while its
    // nested value is read.
    bool key(std::string& k) {
        if (depth_ == 1)
            top_role_ = role_of(k, true, want_flow_);
        else if (depth_ == 2 && in_flow_)
            flow_role_ = role_of(k, false, want_flow_);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        parse_position = position;
        parse_message = ex.what();
        return false;
    }

  private:
    bool value(const char* kind) {
        if (depth_ == 0)
            return not_object(kind);
        value_in_container();
        return true;
    }
    // A value other than a text (an object or an array about to be read).
    void value_in_container() {
        if (depth_ == 1)
            no_fact(facts_, top_role_);
        else if (depth_ == 2 && in_flow_)
            no_fact(facts_, flow_role_);
    }
    // The event object itself is level 1, and arrays count as levels too. A line of exactly
    // kMaxLineDepth levels passes; one more stops the parse.
    bool enter() {
        if (++depth_ > kMaxLineDepth) {
            stop_reason = "nested deeper than " + std::to_string(kMaxLineDepth) + " levels";
            return false;
        }
        return true;
    }
    bool not_object(const char* kind) {
        stop_reason = std::string("not a JSON object but ") + kind;
        return false;
    }

    LineFacts& facts_;
    bool want_flow_;
    // Number of objects and arrays now open: 0 before the event starts, 1 among its own members, 2
    // inside a member's value.
    int depth_ = 0;
    Role top_role_ = Role::none;
    Role flow_role_ = Role::none;
    bool in_flow_ = false;
};

// "[json.exception.parse_error.101] parse error at line 1, column 7: syntax
// error while parsing value - invalid literal; last read: 'x'" becomes
// "syntax error while parsing value - invalid literal; last read: 'x'".
std::string parse_reason(const std::string& what) {
    // The search for the colon starts at the column, so colons in the reason itself are kept. A
    // message without a column loses just its bracketed prefix.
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

Role role_of(std::string_view name, bool top_level, bool want_flow_texts) {
    if (top_level) {
        if (name == "event_type")
            return Role::event_type;
        if (name == "src_ip")
            return Role::src_ip;
        if (name == "dns")
            return Role::dns;
        if (name == "flow")
            return Role::flow;
    } else if (want_flow_texts) {
        if (name == "state")
            return Role::state;
        if (name == "reason")
            return Role::reason;
    }
    return Role::none;
}

// Clearing first matters for roles that have no text fact: a "dns" member that is a text cancels
// an earlier "dns" object. Texts are copied, because the view may point into a parser's buffer.
void text_fact(LineFacts& facts, Role role, std::string_view text) {
    no_fact(facts, role);
    switch (role) {
        case Role::event_type:
            facts.has_event_type = true;
            facts.proto = proto_from_name(text);
            break;
        case Role::src_ip:
            facts.has_src_ip = true;
            facts.src_ip.assign(text);
            break;
        case Role::state:
            facts.state.assign(text);
            break;
        case Role::reason:
            facts.reason.assign(text);
            break;
        default:
            break;
    }
}

void no_fact(LineFacts& facts, Role role) {
    switch (role) {
        case Role::event_type:
            facts.has_event_type = false;
            facts.proto = Proto::other;
            break;
        case Role::dns:
            facts.dns_object = false;
            break;
        case Role::src_ip:
            facts.has_src_ip = false;
            facts.src_ip.clear();
            break;
        // Both texts belong to the "flow" member, so replacing it drops them together.
        case Role::flow:
            facts.state.clear();
            facts.reason.clear();
            break;
        case Role::state:
            facts.state.clear();
            break;
        case Role::reason:
            facts.reason.clear();
            break;
        case Role::none:
            break;
    }
}

// Shrinks the caller's view without touching the bytes. Leading blanks are only counted, not
// removed: "  {} \r\n" becomes "  {}", and 2 of 4 characters are blank, so the result is false.
bool trim_line(std::string_view& line) {
    if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.remove_prefix(3);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t' ||
                             line.back() == '\n'))
        line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
        ++i;
    return i == line.size();
}

namespace {

// Facts are written while the parse runs, so after a false return they may be partly filled and
// should not be used.
bool full_parse(std::string_view line, LineFacts& facts, bool want_flow, std::string& error) {
    facts.clear();
    Handler handler(facts, want_flow);
    // The last argument demands that the input ends after the first value, so two objects on one
    // line are an error.
    const bool ok = Json::sax_parse(line.begin(), line.end(), &handler,
                                    nlohmann::detail::input_format_t::json, true);
    if (ok)
        return true;
    if (!handler.stop_reason.empty())
        error = handler.stop_reason;
    else if (!handler.parse_message.empty())
        error = parse_reason(handler.parse_message) + " (column " +
                std::to_string(handler.parse_position) + ")";
    else
        error = "not a JSON object";
    return false;
}

}  // namespace

// Flow texts are not asked for here, so state and reason come back empty.
bool check_line(std::string_view line, LineFacts& facts, std::string& error) {
    return full_parse(line, facts, false, error);
}

namespace {

// The members routing needs, read from a line simdjson took whole. A member
// repeated counts as the SAX reading counts it: the last one wins.
void read_facts(const simdjson::dom::object& event, LineFacts& facts, bool want_flow) {
    for (const simdjson::dom::key_value_pair field : event) {
        const Role role = role_of(field.key, true, want_flow);
        if (role == Role::none)
            continue;
        std::string_view text;
        if (field.value.get(text) == simdjson::SUCCESS) {
            text_fact(facts, role, text);
            continue;
        }
        // Any value that is not a text cancels what an earlier member of the same name left, even
        // when the value turns out to be no object either.
        no_fact(facts, role);
        simdjson::dom::object inner;
        if (field.value.get(inner) != simdjson::SUCCESS)
            continue;
        if (role == Role::dns) {
            facts.dns_object = true;
        } else if (role == Role::flow && want_flow) {
            for (const simdjson::dom::key_value_pair member : inner) {
                const Role member_role = role_of(member.key, false, want_flow);
                if (member_role == Role::none)
                    continue;
                if (member.value.get(text) == simdjson::SUCCESS)
                    text_fact(facts, member_role, text);
                else
                    no_fact(facts, member_role);
            }
        }
    }
}

}  // namespace

// Allocates 65536 bytes of capacity up front, and the parser is then reused from line to line.
LineScanner::LineScanner(bool want_flow_texts)
    : want_flow_texts_(want_flow_texts), parser_(std::make_unique<simdjson::dom::parser>()) {
    // The nesting limit is the parser's own: a deeper line fails here and
    // is worded by the full parse below.
    if (parser_->allocate(1 << 16, static_cast<std::size_t>(kMaxLineDepth)) != simdjson::SUCCESS)
        throw std::bad_alloc();
}

// Defined here because the header only declares simdjson's parser, and unique_ptr needs the
// complete type to delete it.
LineScanner::~LineScanner() = default;

bool LineScanner::scan(std::string_view line, LineFacts& facts, std::string& error) {
    facts.clear();
    // simdjson checks the whole line (structure, UTF-8, strings, numbers,
    // literals). What it refuses goes to nlohmann-json, whose verdict
    // stands (it takes numbers simdjson cannot represent, such as 1e400)
    // and whose wording is the reason a user reads.
    simdjson::dom::element doc;
    simdjson::dom::object event;
    // Passing true lets simdjson copy the line into a padded buffer, since it may read past the
    // end. The results live in the parser until its next parse, so one scanner must not serve two
    // threads at once. Valid JSON such as [1] fails the second test and gets its wording from
    // full_parse().
    if (parser_->parse(line.data(), line.size(), true).get(doc) == simdjson::SUCCESS &&
        doc.get(event) == simdjson::SUCCESS) {
        read_facts(event, facts, want_flow_texts_);
        return true;
    }
    return full_parse(line, facts, want_flow_texts_, error);
}

}  // namespace nfcli
