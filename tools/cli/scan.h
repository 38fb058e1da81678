// Checking one log line and reading what routing needs from it: the line must be one JSON object;
// its "event_type" routes it; a few more members are noted for the commands that need them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common.h"
#include "netfeat.h"

namespace simdjson::dom {
class parser;
}

namespace nfcli {

struct LineFacts {
    Proto proto = Proto::other;
    bool has_event_type = false;  // "event_type" present as a text
    bool dns_object = false;      // a "dns" member holding an object
    bool has_src_ip = false;      // "src_ip" present as a text
    std::string src_ip;
    // Texts of "flow"."state" and "flow"."reason" (empty when absent or not a
    // text); read only when asked for.
    std::string state;
    std::string reason;

    void clear() {
        proto = Proto::other;
        has_event_type = dns_object = has_src_ip = false;
        src_ip.clear();
        state.clear();
        reason.clear();
    }
};

// The members the line check reads, and what each kind of value of them
// means for the facts.
enum class Role : std::uint8_t { none, event_type, dns, src_ip, flow, state, reason };

// The role of a member name: at the top level of the event, or in its top
// "flow" object (state and reason only when the flow texts are wanted).
Role role_of(std::string_view name, bool top_level, bool want_flow_texts);
// The member's value is a text (escapes resolved).
void text_fact(LineFacts& facts, Role role, std::string_view text);
// The member's value is no text, or is about to be read as an object: the
// fact is not there (a "dns" object is marked by the caller).
void no_fact(LineFacts& facts, Role role);

// The deepest nesting a line may have: the tool wraps events in an array,
// and the summary's batch in an object, before handing them to the library.
constexpr int kMaxLineDepth = NETFEAT_MAX_DEPTH - 2;

// Checks log lines one by one with simdjson, every line in full.
class LineScanner {
  public:
    explicit LineScanner(bool want_flow_texts = false);
    ~LineScanner();
    LineScanner(const LineScanner&) = delete;
    LineScanner& operator=(const LineScanner&) = delete;

    // True when `line` is one JSON object; otherwise `error` says why.
    bool scan(std::string_view line, LineFacts& facts, std::string& error);

  private:
    bool want_flow_texts_;
    std::unique_ptr<simdjson::dom::parser> parser_;
};

// The verdict of the full JSON parser alone, for a line the library
// rejected: false (with the reason) when it is no valid JSON object.
bool check_line(std::string_view line, LineFacts& facts, std::string& error);

// A leading UTF-8 byte-order mark is dropped, trailing white space and a
// carriage return too. Returns true when nothing but white space is left.
bool trim_line(std::string_view& line);

}  // namespace nfcli
