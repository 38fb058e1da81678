// The routing stage: a buffer of complete lines in, one value per line out:
// what the line is (an event, blank, too long, bad with its reason) and,
// for an event, its text, the facts routing reads from it ("event_type" and
// the text fields asked for) and its full check (simdjson's DOM document,
// which the features stage reads from). It records, counts and batches
// nothing: the reader and the batch do that with the values.
//
// Three routes give the same values. Without text fields, every line is
// routed by its full check alone, from the parsed object. With text fields
// (whose own text the DOM does not keep), lines go through simdjson's
// on-demand document stream, each document on its own line (its offset is
// checked against the newlines); where the stream goes astray the lines
// are walked one by one for a while (8 lines, doubling up to 4096 while it
// keeps going astray), then the stream is tried again.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "netfeat_reader.h"

namespace nfreader {

// What routing learned from one line.
struct Facts {
    bool has_type = false;  // a text "event_type" (the last one counts)
    std::string type;
    // The text fields asked for: each one's text, and whether it was there.
    std::vector<std::string> field_text;
    std::vector<std::uint8_t> field_present;

    void clear(std::size_t fields);
    // The protocol its type names (NETFEAT_FLOW ...), -1 for none; asked
    // of every line, so told apart by length first.
    int protocol() const {
        if (!has_type)
            return -1;
        const char* t = type.data();
        if (type.size() == 4)
            return std::memcmp(t, "flow", 4) == 0   ? NETFEAT_FLOW
                   : std::memcmp(t, "http", 4) == 0 ? NETFEAT_HTTP
                                                    : -1;
        if (type.size() == 3)
            return std::memcmp(t, "dns", 3) == 0   ? NETFEAT_DNS
                   : std::memcmp(t, "tls", 3) == 0 ? NETFEAT_TLS
                                                   : -1;
        return -1;
    }
};

// One step through the lines: a line, or a line and the blank lines after
// it that go with it into the same batch.
struct RoutedLine {
    enum class Kind { event, blank, too_long, bad };
    // How an event's full check came out: its parsed object (`doc`), a
    // valid object that simdjson did not take (the exact path reads the
    // text alone), or no valid object (`reason`).
    enum class Check { object, unparsed, bad };

    Kind kind = Kind::blank;
    std::string_view event;        // event: the object's text
    const Facts* facts = nullptr;  // event
    Check check = Check::unparsed;
    simdjson::dom::element doc;  // Check::object
    std::string reason;          // too_long, bad, and an event whose check is bad

    // The lines the step covers, from the first, their bytes counted with
    // one newline each, and where the line after them starts.
    std::uint64_t lines = 1;
    std::size_t bytes = 0;
    const char* next = nullptr;
};

// The routing of one reader: its parsers, and where it is in the lines it
// was given. It reads the lines and nothing else.
class Router {
  public:
    Router();

    // A pass starts (the routing as a new reader's): `fields` (kept by
    // reference) are the text fields to read, and the route follows from
    // them (none: routed by the full check); lines longer than `max_line`
    // bytes are too long.
    void begin_pass(const std::vector<std::string>& fields, std::size_t max_line);

    // Whether the parsers got their memory.
    bool ready() const { return ready_; }

    // The complete lines [begin, end) of a read buffer whose padding ends at
    // `padded_end`; `event_list`: the input is an event list, whose valid
    // JSON values other than objects go to the exact path as events.
    void start(const char* begin, const char* end, const char* padded_end, bool event_list);

    // The next line's value: false when the lines are all handed out. The
    // value's facts, text and document stay valid until the next call.
    bool next(RoutedLine& out);

  private:
    void route_checked(const char* b, const char* e, RoutedLine& out);
    void route_single(const char* b, const char* e, RoutedLine& out);
    bool stream_step(RoutedLine& out);
    bool stream_end(RoutedLine& out);
    void hand_pending(RoutedLine& out, const char* blanks_upto);
    bool line_of(const char* b, const char* e, RoutedLine& out, std::string_view& event);
    void full_check(RoutedLine& out);
    int facts_of_rest(std::string_view event, RoutedLine& out);
    bool valid_non_object(std::string_view event);
    template <class Object>
    simdjson::error_code walk(Object& object);
    simdjson::error_code take_field(simdjson::ondemand::value& value, std::size_t f);
    void astray();
    void blank_run(const char* upto, RoutedLine& out);
    const char* line_end(const char* b) const;
    const char* next_line(const char* le) const { return le < end_ ? le + 1 : end_; }

    const std::vector<std::string>* fields_ = &no_fields_;
    std::vector<std::string> no_fields_;
    std::size_t max_line_ = 0;
    bool by_check_ = true;
    bool ready_ = true;

    simdjson::ondemand::parser stream_parser_;
    simdjson::ondemand::parser line_parser_;
    simdjson::dom::parser dom_parser_;
    Facts facts_;
    bool plain_names_ = false;  // the line being walked holds no backslash

    // The lines being routed: the next one starts at pos_.
    const char* pos_ = nullptr;
    const char* end_ = nullptr;
    const char* padded_end_ = nullptr;
    bool event_list_ = false;

    // Lines to walk one by one before the stream is tried again, and how
    // many the next time it goes astray.
    std::size_t single_lines_ = 0, single_budget_ = 8;

    // The document stream over [stream_base_, end_), while one is walked,
    // one document at a time: `find` looks at the next one (it must start
    // on a later line, after blank lines only), `pending` hands out the one
    // before it, `blanks` the blank lines between them, and `walk` reads
    // its members, making it the pending one. `none`: no stream.
    enum class Phase { none, find, pending, blanks, walk };
    Phase phase_ = Phase::none;
    const char* stream_base_ = nullptr;
    simdjson::ondemand::document_stream docs_;
    simdjson::ondemand::document_stream::iterator it_;
    // The document seen last, handed out once the next one shows that it
    // ended on its own line: its start and its line's end.
    bool pending_ = false;
    const char* pending_start_ = nullptr;
    const char* pending_end_ = nullptr;
    // The document found next: its start, the start of its line and that
    // line's end.
    const char* found_start_ = nullptr;
    const char* found_line_ = nullptr;
    const char* found_end_ = nullptr;
};

}  // namespace nfreader
