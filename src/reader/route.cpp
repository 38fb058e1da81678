#include "reader/route.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "reader/line_check.h"
#include "reader/lines.h"

namespace nfreader {
namespace {

namespace od = simdjson::ondemand;
using Json = nlohmann::json;

// simdjson's document stream is given windows of this size: a line longer
// than that is routed on its own.
constexpr std::size_t kStreamWindow = 256 * 1024;

// Whether a member's name, given by its raw text just after the opening
// quote, is `name`: for a line without a backslash (so without escapes) the
// name's bytes then its closing quote, found without first walking to the
// name's end. The read buffer's padding covers the bytes compared past a
// shorter name.
template <std::size_t N>
bool raw_is(const char* raw, const char (&name)[N]) {
    return std::memcmp(raw, name, N - 1) == 0 && raw[N - 1] == '"';
}

// A member's name: the raw text when it holds no escape (the common case,
// no copy), otherwise unescaped by simdjson.
simdjson::error_code name_of(od::field& field, std::string_view& name) {
    const char* raw = field.key().raw();
    const char* p = raw;
    // The document's first stage proved the string closed, so a quote comes.
    while (*p != '"' && *p != '\\')
        ++p;
    if (*p == '"') {
        name = std::string_view(raw, static_cast<std::size_t>(p - raw));
        return simdjson::SUCCESS;
    }
    return field.unescaped_key().get(name);
}

// Facts from nlohmann-json's document, for a line simdjson's parsers could
// not take but that is one valid object.
void facts_from_json(const Json& event, const std::vector<std::string>& fields, Facts& facts) {
    facts.clear(fields.size());
    if (const auto it = event.find("event_type"); it != event.end() && it->is_string()) {
        facts.has_type = true;
        facts.type = it->get<std::string>();
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const auto it = event.find(fields[f]);
        if (it == event.end() || it->is_null())
            continue;
        facts.field_text[f] = it->is_string() ? it->get<std::string>() : it->dump();
        facts.field_present[f] = 1;
    }
}

// The members routing needs, from a parsed object, read as the on-demand
// walk reads them: the last of a repeated name counts.
void dom_facts(simdjson::dom::object object, Facts& facts) {
    for (const auto member : object) {
        if (member.key == "event_type") {
            std::string_view t;
            facts.has_type = member.value.get_string().get(t) == simdjson::SUCCESS;
            facts.type.assign(facts.has_type ? t : std::string_view());
        }
    }
}

}  // namespace

void Facts::clear(std::size_t fields) {
    has_type = false;
    type.clear();
    field_text.resize(fields);
    field_present.assign(fields, 0);
    for (auto& t : field_text)
        t.clear();
}

Router::Router() {
    stream_parser_.threaded = false;  // the reader starts no thread
    ready_ = dom_parser_.allocate(1 << 16, kMaxLineDepth) == simdjson::SUCCESS;
}

void Router::begin_pass(const std::vector<std::string>& fields, std::size_t max_line) {
    fields_ = &fields;
    max_line_ = max_line;
    by_check_ = fields.empty();
    phase_ = Phase::none;
    pending_ = false;
    single_lines_ = 0;
    single_budget_ = 8;
}

void Router::start(const char* begin, const char* end, const char* padded_end, bool event_list) {
    if (phase_ != Phase::none) {
        // The last lines ended a batch in the middle of a document stream,
        // which went well: it starts afresh at the next line.
        phase_ = Phase::none;
        pending_ = false;
        single_budget_ = 8;
    }
    pos_ = begin;
    end_ = end;
    padded_end_ = padded_end;
    event_list_ = event_list;
}

const char* Router::line_end(const char* b) const {
    const void* nl = std::memchr(b, '\n', static_cast<std::size_t>(end_ - b));
    return nl == nullptr ? end_ : static_cast<const char*>(nl);
}

bool Router::next(RoutedLine& out) {
    for (;;) {
        if (phase_ != Phase::none) {
            if (stream_step(out))
                return true;
            continue;  // the stream ended, or went astray
        }
        if (pos_ >= end_)
            return false;
        if (by_check_) {
            route_checked(pos_, line_end(pos_), out);
            return true;
        }
        if (single_lines_ > 0) {
            --single_lines_;
            route_single(pos_, line_end(pos_), out);
            return true;
        }
        stream_base_ = pos_;
        if (stream_parser_.iterate_many(pos_, static_cast<std::size_t>(end_ - pos_), kStreamWindow)
                .get(docs_)) {
            astray();
            continue;
        }
        it_ = docs_.begin();
        pending_ = false;
        phase_ = Phase::find;
    }
}

// The stream went astray: the lines from pos_ are walked one by one for a
// while, and for twice as many the next time.
void Router::astray() {
    phase_ = Phase::none;
    pending_ = false;
    single_lines_ = single_budget_;
    single_budget_ = std::min<std::size_t>(single_budget_ * 2, 4096);
}

// One step of the document stream: true with a value in `out`; false when
// the stream ended (its lines all handed out) or went astray.
bool Router::stream_step(RoutedLine& out) {
    for (;;) {
        switch (phase_) {
            case Phase::none:
                return false;
            case Phase::find: {
                if (!(it_ != docs_.end()))
                    return stream_end(out);
                od::document_reference doc;
                if ((*it_).get(doc)) {
                    astray();
                    return false;
                }
                const char* s = stream_base_ + it_.current_index();
                if (s >= end_)
                    return stream_end(out);
                // A document must start on a line after the last one's, with
                // only blank lines and whitespace before it.
                if (pending_ && s <= pending_end_) {
                    astray();
                    return false;
                }
                const char* x = pending_ ? next_line(pending_end_) : pos_;
                for (;;) {
                    const char* le = line_end(x);
                    if (s <= le) {
                        found_line_ = x;
                        found_end_ = le;
                        break;
                    }
                    if (!all_space(x, le)) {
                        astray();
                        return false;
                    }
                    x = next_line(le);
                }
                if (!all_space(found_line_, s)) {
                    astray();
                    return false;
                }
                found_start_ = s;
                phase_ = Phase::pending;
                break;
            }
            case Phase::pending:
                phase_ = Phase::blanks;
                if (pending_) {
                    hand_pending(out, nullptr);
                    return true;
                }
                break;
            case Phase::blanks:
                phase_ = Phase::walk;
                if (pos_ < found_line_) {
                    blank_run(found_line_, out);
                    return true;
                }
                break;
            case Phase::walk: {
                facts_.clear(fields_->size());
                plain_names_ =
                    std::memchr(found_start_, '\\',
                                static_cast<std::size_t>(found_end_ - found_start_)) == nullptr;
                od::document_reference doc;
                od::object object;
                if ((*it_).get(doc) || doc.get_object().get(object) || walk(object)) {
                    astray();
                    return false;
                }
                pending_ = true;
                pending_start_ = found_start_;
                pending_end_ = found_end_;
                ++it_;
                phase_ = Phase::find;
                break;
            }
        }
    }
}

// The stream's documents are all seen: whatever follows the last one must
// be blank lines, handed out with it.
bool Router::stream_end(RoutedLine& out) {
    if (docs_.truncated_bytes() != 0 && !pending_) {
        astray();
        return false;
    }
    const char* x = pending_ ? next_line(pending_end_) : pos_;
    if (x < end_ && !all_space(x, end_)) {
        astray();
        return false;
    }
    phase_ = Phase::none;
    single_budget_ = 8;
    if (pending_) {
        hand_pending(out, end_);
        return true;
    }
    if (pos_ < end_) {
        blank_run(end_, out);
        return true;
    }
    return false;
}

// The pending document's line, and the blank lines up to `blanks_upto`
// (null: none).
void Router::hand_pending(RoutedLine& out, const char* blanks_upto) {
    const std::size_t bytes = static_cast<std::size_t>(pending_end_ - pos_);
    if (bytes > max_line_) {
        out.kind = RoutedLine::Kind::too_long;
        out.reason = too_long_reason(bytes, max_line_);
    } else {
        const char* t = pending_end_;
        while (t > pending_start_ && is_space(t[-1]))
            --t;
        out.kind = RoutedLine::Kind::event;
        out.event = std::string_view(pending_start_, static_cast<std::size_t>(t - pending_start_));
        out.facts = &facts_;
        full_check(out);
    }
    out.lines = 1;
    out.bytes = bytes + 1;
    pos_ = next_line(pending_end_);
    pending_ = false;
    while (blanks_upto != nullptr && pos_ < blanks_upto) {
        const char* le = line_end(pos_);
        out.bytes += static_cast<std::size_t>(le - pos_) + 1;
        ++out.lines;
        pos_ = next_line(le);
    }
    out.next = pos_;
}

// The blank lines from pos_ up to `upto`, as one step.
void Router::blank_run(const char* upto, RoutedLine& out) {
    out.kind = RoutedLine::Kind::blank;
    out.lines = 0;
    out.bytes = 0;
    while (pos_ < upto) {
        const char* le = line_end(pos_);
        out.bytes += static_cast<std::size_t>(le - pos_) + 1;
        ++out.lines;
        pos_ = next_line(le);
    }
    out.next = pos_;
}

// The line [b, e) as one step: false when it is done with already (too
// long, blank, a stray byte-order mark), else its object's text in `event`.
bool Router::line_of(const char* b, const char* e, RoutedLine& out, std::string_view& event) {
    out.lines = 1;
    out.bytes = static_cast<std::size_t>(e - b) + 1;
    out.next = next_line(e);
    pos_ = out.next;
    switch (line_event(b, e, max_line_, event)) {
        case LineKind::event:
            out.kind = RoutedLine::Kind::event;
            out.event = event;
            out.facts = &facts_;
            return true;
        case LineKind::too_long:
            out.kind = RoutedLine::Kind::too_long;
            out.reason = too_long_reason(static_cast<std::size_t>(e - b), max_line_);
            break;
        case LineKind::stray_mark:
            out.kind = RoutedLine::Kind::bad;
            out.reason = stray_mark_reason(static_cast<std::size_t>(event.data() - b) + 1);
            break;
        case LineKind::blank:
            out.kind = RoutedLine::Kind::blank;
            break;
    }
    return false;
}

// The full check of an event's object: simdjson decides; nlohmann-json
// words the reason and has the last word where the two differ. simdjson's
// DOM parse refuses a raw NUL byte anywhere in the text (in a string as an
// unescaped character, elsewhere as a broken token or trailing content), as
// nlohmann-json does, so a line it takes holds none.
void Router::full_check(RoutedLine& out) {
    const std::string_view event = out.event;
    // The line lies inside the read buffer, padding included.
    if (!dom_parser_.parse(event.data(), event.size(), false).get(out.doc) && out.doc.is_object()) {
        out.check = RoutedLine::Check::object;
        return;
    }
    out.reason = bad_line_reason(event);
    out.check = out.reason.empty() ? RoutedLine::Check::unparsed : RoutedLine::Check::bad;
}

// Whether a line is one valid JSON value other than an object.
bool Router::valid_non_object(std::string_view event) {
    simdjson::dom::element doc;
    return !dom_parser_.parse(event.data(), event.size(), true).get(doc) && !doc.is_object();
}

// Facts of a line that simdjson could not take: -1 (and `out` bad) when it
// is no valid JSON object after all, 1 for an event list's element that is
// no object (handed to the exact path as it is, as the export does), 0
// with its facts read by nlohmann-json.
int Router::facts_of_rest(std::string_view event, RoutedLine& out) {
    if (event_list_ && valid_non_object(event)) {
        facts_.clear(fields_->size());
        return 1;
    }
    std::string why = bad_line_reason(event);
    if (!why.empty()) {
        out.kind = RoutedLine::Kind::bad;
        out.reason = std::move(why);
        return -1;
    }
    try {
        facts_from_json(Json::parse(event.begin(), event.end()), *fields_, facts_);
    } catch (const std::exception& x) {
        out.kind = RoutedLine::Kind::bad;
        out.reason = x.what();
        return -1;
    }
    return 0;
}

// Routes one line by its full check: simdjson's DOM parse, whose facts are
// read from the parsed object. Only without text fields (the DOM keeps no
// value's own text).
void Router::route_checked(const char* b, const char* e, RoutedLine& out) {
    std::string_view event;
    if (!line_of(b, e, out, event))
        return;
    facts_.clear(0);
    simdjson::dom::object object;
    // The line lies inside the read buffer, padding included.
    if (!dom_parser_.parse(event.data(), event.size(), false).get(out.doc) &&
        !out.doc.get_object().get(object)) {
        dom_facts(object, facts_);
        out.check = RoutedLine::Check::object;
        return;
    }
    if (facts_of_rest(event, out) < 0)
        return;
    out.check = RoutedLine::Check::unparsed;
}

// Routes one line on its own: simdjson's on-demand walk, then its full check.
void Router::route_single(const char* b, const char* e, RoutedLine& out) {
    std::string_view event;
    if (!line_of(b, e, out, event))
        return;
    const char* s = event.data();
    facts_.clear(fields_->size());
    plain_names_ = std::memchr(s, '\\', event.size()) == nullptr;
    bool routed = false;
    {
        const std::size_t capacity = static_cast<std::size_t>(padded_end_ - s);
        od::document doc;
        od::object object;
        if (!line_parser_.iterate(simdjson::padded_string_view(s, event.size(), capacity))
                 .get(doc) &&
            !doc.get_object().get(object) && !walk(object) &&
            doc.current_location().error() == simdjson::OUT_OF_BOUNDS)
            routed = true;
    }
    if (!routed) {
        const int rest = facts_of_rest(event, out);
        if (rest < 0)
            return;
        if (rest > 0) {
            out.check = RoutedLine::Check::unparsed;
            return;
        }
    }
    full_check(out);
}

// Reads the members routing needs from one object; any error of the
// document is returned (the line is then walked on its own, or checked).
template <class Object>
simdjson::error_code Router::walk(Object& object) {
    for (auto field_result : object) {
        // The member and its value are used where simdjson built them:
        // copying them into fresh objects reloads, as one 16-byte word, an
        // iterator just stored in halves, and that stall costs more than the
        // rest of the member's walk.
        if (auto e = field_result.error())
            return e;
        od::field& field = field_result.value_unsafe();
        const std::size_t n = fields_->size();
        const char* raw = field.key().raw();
        std::string_view key;
        const bool by_key = !plain_names_ || n > 0;
        if (by_key)
            if (auto e = name_of(field, key))
                return e;
        auto named = [&](const auto& name) { return by_key ? key == name : raw_is(raw, name); };
        od::value& value = field.value();
        // A value can be read once: a member that is both routed on and
        // asked for as a text field is read for both at once.
        std::size_t f = 0;
        while (f < n && (key != (*fields_)[f] || facts_.field_present[f]))
            ++f;
        const bool wanted = f < n;
        if (named("event_type")) {
            std::string_view t;
            const auto e = value.get_string().get(t);
            if (e == simdjson::SUCCESS) {
                facts_.has_type = true;
                facts_.type.assign(t);
                if (wanted) {
                    facts_.field_text[f].assign(t);
                    facts_.field_present[f] = 1;
                }
                continue;
            }
            if (e != simdjson::INCORRECT_TYPE)
                return e;
            facts_.has_type = false;
            facts_.type.clear();
        }
        if (wanted)
            if (auto e = take_field(value, f))
                return e;
    }
    return simdjson::SUCCESS;
}

simdjson::error_code Router::take_field(od::value& value, std::size_t f) {
    od::json_type t;
    if (auto e = value.type().get(t))
        return e;
    std::string_view text;
    switch (t) {
        case od::json_type::null:
            return simdjson::SUCCESS;
        case od::json_type::string:
            if (auto e = value.get_string().get(text))
                return e;
            break;
        case od::json_type::object: {
            od::object o;
            if (auto e = value.get_object().get(o))
                return e;
            if (auto e = o.raw_json().get(text))
                return e;
            break;
        }
        case od::json_type::array: {
            od::array a;
            if (auto e = value.get_array().get(a))
                return e;
            if (auto e = a.raw_json().get(text))
                return e;
            break;
        }
        default:
            text = value.raw_json_token();
            break;
    }
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    facts_.field_text[f].assign(text);
    facts_.field_present[f] = 1;
    return simdjson::SUCCESS;
}

}  // namespace nfreader
