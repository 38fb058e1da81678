// The log reader: lines in, routed by simdjson's document stream, each
// routed event read by the core's extractor tables straight into typed
// columns. Its stages: the source (source.h, event_array.h) gives bytes,
// the features stage (features.h) turns one protocol's events into columns,
// the lines stage (lines.h) says what a line is, and the batch (batch.h)
// is the plain data handed to the host; the routing is still the reader's
// own.
#include "netfeat_reader.h"

#include <simdjson.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extractors/feature_table.h"
#include "features/content.h"
#include "features/context.h"
#include "features/event_facts.h"
#include "netfeat.h"
#include "reader/batch.h"
#include "reader/event_array.h"
#include "reader/features.h"
#include "reader/line_check.h"
#include "reader/lines.h"
#include "reader/options.h"
#include "reader/source.h"

namespace od = simdjson::ondemand;
using nfreader::all_space;
using nfreader::Column;
using nfreader::InputPlan;
using nfreader::InputStream;
using nfreader::is_space;
using nfreader::Options;
using nfreader::ProtocolRows;
using nfreader::Record;

namespace {

using Json = nlohmann::json;
constexpr const char* kExportNames[NETFEAT_PROTOCOLS] = {
    "extract_flow_features_json", "extract_http_features_json", "extract_dns_features_json",
    "extract_tls_features_json"};
constexpr const char* kProtocolNames[NETFEAT_PROTOCOLS] = {"flow", "http", "dns", "tls"};

constexpr std::size_t kReadChunk = 1 << 20;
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

// What routing learned from one line.
struct Facts {
    bool has_type = false;
    std::string type;
    std::vector<std::string> field_text;
    std::vector<std::uint8_t> field_present;

    void clear(std::size_t fields) {
        has_type = false;
        type.clear();
        field_text.resize(fields);
        field_present.assign(fields, 0);
        for (auto& t : field_text)
            t.clear();
    }
    int protocol() const {
        if (!has_type)
            return -1;
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
            if (type == kProtocolNames[p])
                return p;
        return -1;
    }
};

}  // namespace

namespace nfreader {

// The reading of the inputs, batch by batch, with the options frozen: it
// holds them by const reference, and the C setters reach them only while
// no pass runs (see netfeat_reader::settings).
class Reader {
  public:
    Reader(const Options& options, const std::vector<InputPlan>& plans, std::string& message)
        : opt(options), inputs(plans), error(message) {
        stream_parser.threaded = false;  // the reader starts no thread
        if (dom_parser.allocate(1 << 16, nfreader::kMaxLineDepth) != simdjson::SUCCESS)
            failed = true;  // no memory: every call then fails
        if (failed)
            error = "out of memory";
    }

    // Whether a pass runs: from the first batch to the rewind.
    bool started() const { return started_; }

    const Options& opt;
    const std::vector<InputPlan>& inputs;

    // The context set's windows over the whole read, and their scratch.
    std::unique_ptr<netfeat::features::ContextWindows> windows;
    std::vector<netfeat::features::Cell> context_row;
    simdjson::dom::parser context_parser;  // for events without the check's document
    std::uint64_t late_events = 0, untimed_events = 0;

    // What went to the core's tables: CPU seconds of the calling thread
    // writing their columns, the events, and the bytes of event text.
    double library_cpu = 0;
    std::uint64_t library_calls = 0;
    std::uint64_t library_bytes = 0;

    // Per input, once read to its end in this pass: raw bytes and CRC-32.
    struct Digest {
        bool complete = false;
        std::uint64_t bytes = 0;
        unsigned long crc = 0;
    };
    std::vector<Digest> digests;

    std::string& error;  // the message of the reader's last error
    bool started_ = false;
    bool failed = false;

    // The input being read.
    std::size_t next_input = 0;
    std::unique_ptr<InputStream> stream;
    std::uint32_t input_index = 0;
    int route_to = -1;        // the input's own protocol (an event list), else -1
    bool exact_only = false;  // the line being taken goes to the exact path alone
    std::uint64_t line_no = 1;
    std::uint64_t raw_before = 0;  // raw bytes of the inputs already closed
    std::vector<char> buf;         // decoded bytes; SIMDJSON_PADDING beyond `cap`
    std::size_t cap = 0, pos = 0, end = 0;
    bool eof = false;
    bool skipping_long = false;  // inside a line longer than opt.max_line
    std::size_t single_lines = 0, single_budget = 8;

    od::parser stream_parser;
    od::parser line_parser;
    simdjson::dom::parser dom_parser;
    Facts slots[2];
    Facts* fx = &slots[0];     // the facts being gathered
    bool plain_names = false;  // the line being walked holds no backslash

    netfeat_batch batch;
    std::unique_ptr<nfreader::ProtocolFeatures> features[NETFEAT_PROTOCOLS];

    int fail(std::string message) {
        error = std::move(message);
        return -1;
    }

    // A batch also ends at as many records, or distinct other types, as its
    // event limit, and its records count towards its bytes: a log of bad
    // lines or of ever new types keeps each batch bounded.
    bool full() const {
        return batch.events >= opt.batch_events || batch.records.size() >= opt.batch_events ||
               batch.others.size() >= opt.batch_events ||
               batch.bytes_covered + batch.record_bytes >= opt.batch_bytes;
    }

    // A record costs the batch its fixed size, rounded up to what its
    // allocation takes, and its reason's bytes.
    static constexpr std::size_t kRecordCost = 64;
    static_assert(sizeof(Record) <= kRecordCost, "a record's cost covers its size");

    void record(int kind, std::uint64_t line, std::string reason) {
        batch.record_bytes += kRecordCost + reason.size();
        batch.records.push_back(Record{kind, input_index, line, std::move(reason)});
    }

    std::size_t count_other(std::string_view type) {
        const auto found = batch.other_index.find(type);
        if (found != batch.other_index.end()) {
            ++batch.others[found->second].second;
            return found->second;
        }
        batch.others.emplace_back(std::string(type), 1);
        batch.other_index.emplace(batch.others.back().first, batch.others.size() - 1);
        return batch.others.size() - 1;
    }

    static double thread_cpu() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    // --- routing -----------------------------------------------------------

    // Reads the members routing needs from one object; any error of the
    // document is returned (the line is then checked on its own).
    template <class Object>
    simdjson::error_code walk(Object& object) {
        for (auto field_result : object) {
            // The member and its value are used where simdjson built them:
            // copying them into fresh objects reloads, as one 16-byte word,
            // an iterator just stored in halves, and that stall costs more
            // than the rest of the member's walk.
            if (auto e = field_result.error())
                return e;
            od::field& field = field_result.value_unsafe();
            const std::size_t n = opt.field_names.size();
            const char* raw = field.key().raw();
            std::string_view key;
            const bool by_key = !plain_names || n > 0;
            if (by_key)
                if (auto e = name_of(field, key))
                    return e;
            auto named = [&](const auto& name) { return by_key ? key == name : raw_is(raw, name); };
            od::value& value = field.value();
            // A value can be read once: a member that is both routed on and
            // asked for as a text field is read for both at once.
            std::size_t f = 0;
            while (f < n && (key != opt.field_names[f] || fx->field_present[f]))
                ++f;
            const bool wanted = f < n;
            if (named("event_type")) {
                std::string_view t;
                const auto e = value.get_string().get(t);
                if (e == simdjson::SUCCESS) {
                    fx->has_type = true;
                    fx->type.assign(t);
                    if (wanted) {
                        fx->field_text[f].assign(t);
                        fx->field_present[f] = 1;
                    }
                    continue;
                }
                if (e != simdjson::INCORRECT_TYPE)
                    return e;
                fx->has_type = false;
                fx->type.clear();
            }
            if (wanted)
                if (auto e = take_field(value, f))
                    return e;
        }
        return simdjson::SUCCESS;
    }

    simdjson::error_code take_field(od::value& value, std::size_t f) {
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
        fx->field_text[f].assign(text);
        fx->field_present[f] = 1;
        return simdjson::SUCCESS;
    }

    // Facts from nlohmann-json's document, for a line simdjson's on-demand
    // parser could not walk but that is one valid object.
    void facts_from_json(const Json& event) {
        fx->clear(opt.field_names.size());
        if (const auto it = event.find("event_type"); it != event.end() && it->is_string()) {
            fx->has_type = true;
            fx->type = it->get<std::string>();
        }
        for (std::size_t f = 0; f < opt.field_names.size(); ++f) {
            const auto it = event.find(opt.field_names[f]);
            if (it == event.end() || it->is_null())
                continue;
            fx->field_text[f] = it->is_string() ? it->get<std::string>() : it->dump();
            fx->field_present[f] = 1;
        }
    }

    // A line whose facts are known: routed, counted or recorded.
    // `event` is the object's text; `checked` when the line has had its full
    // check already, whose document is `given` (null where simdjson did not
    // take the line).
    void take(std::string_view event, bool checked = false,
              const simdjson::dom::element* given = nullptr) {
        if (exact_only) {  // an event list's element that is no object
            exact_only = false;
            checked = true;
            given = nullptr;
        }
        const std::uint64_t line = line_no;
        int p = route_to >= 0 ? route_to : fx->protocol();
        if (p >= 0 && !opt.extracts(p))
            p = -1;
        if (p < 0) {
            // Not handed to the library: checked in full here.
            if (context_on()) {
                simdjson::dom::element doc;
                const int parsed =
                    checked ? (given != nullptr ? 1 : 0) : full_check(event, line, doc);
                if (parsed < 0)
                    return;
                if (given != nullptr)
                    doc = *given;
                add_context(event, parsed > 0 ? &doc : nullptr);
            } else if (!checked && !full_check(event, line)) {
                return;
            }
            const std::size_t type =
                count_other(fx->has_type ? std::string_view(fx->type) : std::string_view());
            if (opt.keep_unrouted) {
                ProtocolRows& kept = batch.p[NETFEAT_PROTOCOLS];
                kept.row_inputs.push_back(input_index);
                kept.row_lines.push_back(line);
                for (std::size_t f = 0; f < opt.field_names.size(); ++f)
                    kept.fields[f].push(fx->field_text[f], fx->field_present[f] != 0);
                kept.lines.push(event, true);
                batch.unrouted_types.push_back(static_cast<std::uint32_t>(type));
                ++batch.events;  // kept events count towards the batch's size
            }
            return;
        }
        ++batch.events;
        // The one parse of the line that the table reads from: the check's.
        simdjson::dom::element doc;
        int parsed = checked ? (given != nullptr ? 1 : 0) : full_check(event, line, doc);
        if (parsed < 0)
            return;
        if (given != nullptr)
            doc = *given;
        ProtocolRows& rows = batch.p[p];
        nfreader::ProtocolFeatures& table = features_of(p);
        library_bytes += event.size();
        std::string reason;
        const netfeat::Verdict verdict = table.add(parsed > 0 ? &doc : nullptr, event, reason);
        // The context set reads every valid event, whatever its verdict.
        simdjson::dom::element* facts_doc = parsed > 0 ? &doc : nullptr;
        if (context_on())
            add_context(event, facts_doc);
        if (verdict == netfeat::Verdict::rejected) {
            record(NETFEAT_EVENT_REJECTED, line,
                   std::string(kExportNames[p]) + "() error: " + reason);
            return;
        }
        if (verdict == netfeat::Verdict::no_row) {
            record(NETFEAT_NO_SECTION, line,
                   p == NETFEAT_DNS
                       ? std::string("dns event without a \"dns\" object (the DNS extractor "
                                     "gives it no row)")
                       : std::string(kExportNames[p]) + "() gives it no row");
            return;
        }
        if (context_on())
            table.add_context(context_row);
        if (opt.content_on()) {
            simdjson::dom::element own;
            table.add_content(own_document(event, facts_doc, own));
        }
        if (opt.keep_events) {
            if (!rows.spans.empty())
                rows.events += ',';
            rows.spans.emplace_back(rows.events.size(), event.size());
            rows.events.append(event.data(), event.size());
        }
        rows.row_inputs.push_back(input_index);
        rows.row_lines.push_back(line);
        for (std::size_t f = 0; f < opt.field_names.size(); ++f)
            rows.fields[f].push(fx->field_text[f], fx->field_present[f] != 0);
        if (opt.keep_lines)
            rows.lines.push(event, true);
    }

    bool context_on() const { return opt.context_on(); }

    // The parsed object of an event: the check's document when there is one,
    // else a parse of its own (a valid object that simdjson did not take
    // gives null, and rows of zeros).
    const simdjson::dom::element* own_document(std::string_view event,
                                               const simdjson::dom::element* doc,
                                               simdjson::dom::element& own) {
        if (doc != nullptr)
            return doc;
        if (context_parser.parse(event.data(), event.size(), true).get(own) || !own.is_object())
            return nullptr;
        return &own;
    }

    // One event through the context windows: its row in context_row.
    void add_context(std::string_view event, const simdjson::dom::element* doc) {
        if (!windows) {
            windows = std::make_unique<netfeat::features::ContextWindows>(opt.context);
            context_row.resize(windows->columns().size());
        }
        simdjson::dom::element own;
        netfeat::features::ContextEvent facts;
        if (const simdjson::dom::element* d = own_document(event, doc, own))
            netfeat::features::read_context_event(*d, facts);
        windows->next(facts, context_row.data());
        late_events = windows->late_events();
        untimed_events = windows->untimed_events();
    }

    // simdjson's parse stops at a NUL byte; JSON never holds one raw, so a
    // line with one goes to nlohmann-json, which rejects it.
    static bool has_nul(std::string_view event) {
        return std::memchr(event.data(), 0, event.size()) != nullptr;
    }

    // The full check of a line's object: false (and a record) when it is no
    // valid JSON object. simdjson decides; nlohmann-json words the reason and
    // has the last word where the two differ.
    bool full_check(std::string_view event, std::uint64_t line) {
        simdjson::dom::element doc;
        return full_check(event, line, doc) >= 0;
    }

    // The same check, keeping simdjson's document: 1 with the line's object
    // in `doc`, 0 for a valid object simdjson did not take, -1 (and a
    // record) for no valid object.
    int full_check(std::string_view event, std::uint64_t line, simdjson::dom::element& doc) {
        const bool inside =
            event.data() >= buf.data() && event.data() + event.size() <= buf.data() + end;
        simdjson::error_code e;
        if (inside)
            e = dom_parser.parse(event.data(), event.size(), false).get(doc);
        else
            e = dom_parser.parse(event.data(), event.size(), true).get(doc);
        if (!e && doc.is_object() && !has_nul(event))
            return 1;
        std::string why = nfreader::bad_line_reason(event);
        if (why.empty())
            return 0;
        record(NETFEAT_BAD_LINE, line, std::move(why));
        return -1;
    }

    // Commits the line [b, e) (e at its newline or the end of the data).
    void advance(const char* e) {
        const char* b = buf.data() + pos;
        const std::size_t len = static_cast<std::size_t>(e - b);
        pos = static_cast<std::size_t>(e - buf.data());
        if (pos < end && buf[pos] == '\n')
            ++pos;
        ++line_no;
        ++batch.lines_read;
        batch.bytes_covered += len + 1;
    }

    // The object's text of the line [b, e); false when the line is done
    // with already (too long, or blank).
    bool line_text(const char* b, const char* e, std::string_view& event) {
        switch (nfreader::line_event(b, e, opt.max_line, event)) {
            case nfreader::LineKind::event:
                return true;
            case nfreader::LineKind::too_long:
                record(NETFEAT_LINE_TOO_LONG, line_no,
                       nfreader::too_long_reason(static_cast<std::size_t>(e - b), opt.max_line));
                break;
            case nfreader::LineKind::stray_mark:
                record(NETFEAT_BAD_LINE, line_no,
                       nfreader::stray_mark_reason(static_cast<std::size_t>(event.data() - b) + 1));
                break;
            case nfreader::LineKind::blank:
                break;
        }
        advance(e);
        return false;
    }

    // Whether a line is one valid JSON value other than an object.
    bool valid_non_object(std::string_view event) {
        simdjson::dom::element doc;
        return !has_nul(event) && !dom_parser.parse(event.data(), event.size(), true).get(doc) &&
               !doc.is_object();
    }

    // Facts of a line that is valid JSON but that simdjson could not take;
    // false (and a record) when it is no valid JSON object after all.
    bool facts_of_rest(std::string_view event) {
        if (route_to >= 0 && valid_non_object(event)) {
            // An event list hands every element to its extractor, as the
            // export does: the exact path decides what it makes of it.
            fx->clear(opt.field_names.size());
            exact_only = true;
            return true;
        }
        std::string why = nfreader::bad_line_reason(event);
        if (!why.empty()) {
            record(NETFEAT_BAD_LINE, line_no, std::move(why));
            return false;
        }
        try {
            facts_from_json(Json::parse(event.begin(), event.end()));
        } catch (const std::exception& x) {
            record(NETFEAT_BAD_LINE, line_no, x.what());
            return false;
        }
        return true;
    }

    // Routes one line by its full check: simdjson's DOM parse, whose facts
    // are read from the parsed object. Only for a reader asked for no text
    // fields (the DOM keeps no value's own text).
    void route_checked(const char* b, const char* e) {
        std::string_view event;
        if (!line_text(b, e, event))
            return;
        fx->clear(0);
        simdjson::dom::element doc;
        simdjson::dom::object object;
        // The line lies inside the read buffer, padding included.
        bool parsed = false;
        if (!dom_parser.parse(event.data(), event.size(), false).get(doc) &&
            !doc.get_object().get(object) && !has_nul(event)) {
            dom_facts(object);
            parsed = true;
        } else if (!facts_of_rest(event)) {
            advance(e);
            return;
        }
        take(event, true, parsed ? &doc : nullptr);
        advance(e);
    }

    // The members routing needs, from a parsed object, read as walk reads
    // them: the last of a repeated name counts.
    void dom_facts(simdjson::dom::object object) {
        for (const auto member : object) {
            if (member.key == "event_type") {
                std::string_view t;
                fx->has_type = member.value.get_string().get(t) == simdjson::SUCCESS;
                fx->type.assign(fx->has_type ? t : std::string_view());
            }
        }
    }

    // Routes one line on its own.
    void route_single(const char* b, const char* e) {
        std::string_view event;
        if (!line_text(b, e, event))
            return;
        const char* s = event.data();
        fx->clear(opt.field_names.size());
        plain_names = std::memchr(s, '\\', event.size()) == nullptr;
        bool routed = false;
        {
            const std::size_t capacity =
                static_cast<std::size_t>(buf.data() + cap + simdjson::SIMDJSON_PADDING - s);
            od::document doc;
            od::object object;
            if (!line_parser.iterate(simdjson::padded_string_view(s, event.size(), capacity))
                     .get(doc) &&
                !doc.get_object().get(object) && !walk(object) &&
                doc.current_location().error() == simdjson::OUT_OF_BOUNDS)
                routed = true;
        }
        if (!routed && !facts_of_rest(event)) {
            advance(e);
            return;
        }
        take(event);
        advance(e);
    }

    // The start of the line after the one ending at le (q: none).
    static const char* next_line(const char* le, const char* q) { return le < q ? le + 1 : q; }

    const char* line_end(const char* b, const char* q) const {
        const void* nl = std::memchr(b, '\n', static_cast<std::size_t>(q - b));
        return nl == nullptr ? q : static_cast<const char*>(nl);
    }

    // Routes the complete lines [pos, q) with one document stream, until
    // the batch is full; false when the stream went astray (the line at pos
    // is then to be routed on its own).
    bool route_stream(const char* q) {
        const char* base = buf.data() + pos;
        od::document_stream docs;
        if (stream_parser.iterate_many(base, static_cast<std::size_t>(q - base), kStreamWindow)
                .get(docs))
            return false;
        // The document seen last, committed once the next one shows that it
        // ended on its own line.
        bool pending = false;
        const char* pending_start = nullptr;
        const char* pending_end = nullptr;  // its line's end
        // The pending document's facts are in one slot, the next document's
        // are gathered in the other.
        Facts* pending_facts = nullptr;
        auto commit_pending = [&]() {
            fx = pending_facts;
            const char* b = buf.data() + pos;
            const std::size_t bytes = static_cast<std::size_t>(pending_end - b);
            if (bytes > opt.max_line) {
                record(NETFEAT_LINE_TOO_LONG, line_no,
                       nfreader::too_long_reason(bytes, opt.max_line));
            } else {
                const char* t = pending_end;
                while (t > pending_start && is_space(t[-1]))
                    --t;
                take(std::string_view(pending_start, static_cast<std::size_t>(t - pending_start)));
            }
            fx = pending_facts == &slots[0] ? &slots[1] : &slots[0];
            advance(pending_end);
            pending = false;
        };
        // Blank lines from pos up to the line holding s: false if one is not blank.
        auto blanks_before = [&](const char* s, const char*& line_start, const char*& end_of_line) {
            const char* x = pending ? next_line(pending_end, q) : buf.data() + pos;
            for (;;) {
                const char* le = line_end(x, q);
                if (s <= le) {
                    line_start = x;
                    end_of_line = le;
                    return all_space(x, s);
                }
                if (!all_space(x, le))
                    return false;
                x = next_line(le, q);
            }
        };
        auto commit_blanks = [&](const char* upto) {
            while (buf.data() + pos < upto)
                advance(line_end(buf.data() + pos, q));
        };
        for (auto it = docs.begin(); it != docs.end(); ++it) {
            od::document_reference doc;
            if ((*it).get(doc))
                return false;
            const char* s = base + it.current_index();
            if (s >= q)
                break;
            if (pending && s <= pending_end)
                return false;
            const char* line_start = nullptr;
            const char* le = nullptr;
            if (!blanks_before(s, line_start, le))
                return false;
            if (pending) {
                commit_pending();
                if (full())
                    return true;
            }
            commit_blanks(line_start);
            if (full())
                return true;
            fx->clear(opt.field_names.size());
            plain_names = std::memchr(s, '\\', static_cast<std::size_t>(le - s)) == nullptr;
            od::object object;
            if (doc.get_object().get(object) || walk(object))
                return false;
            pending = true;
            pending_start = s;
            pending_end = le;
            pending_facts = fx;
            fx = fx == &slots[0] ? &slots[1] : &slots[0];
        }
        if (docs.truncated_bytes() != 0 && !pending)
            return false;
        // Whatever follows the last document must be blank lines.
        const char* x = pending ? next_line(pending_end, q) : buf.data() + pos;
        if (x < q && !all_space(x, q))
            return false;
        if (pending)
            commit_pending();
        commit_blanks(q);
        return true;
    }

    // --- reading -----------------------------------------------------------

    // Room for `want` bytes of data (a small memory input needs no more).
    void ensure_buffer(std::size_t want) {
        if (cap < want) {
            cap = want;
            buf.resize(cap + simdjson::SIMDJSON_PADDING);
        }
    }

    // Makes room and reads more of the input; false at its end.
    bool read_more() {
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            pos = 0;
        }
        if (end == cap) {
            cap *= 2;
            buf.resize(cap + simdjson::SIMDJSON_PADDING);
        }
        const std::size_t got = stream->read(buf.data() + end, cap - end);
        end += got;
        std::memset(buf.data() + end, 0, simdjson::SIMDJSON_PADDING);
        return got > 0;
    }

    bool open_next() {
        const InputPlan& plan = inputs[next_input];
        auto s = std::make_unique<InputStream>();
        s->digest = opt.digest;  // before open, which reads the first bytes
        std::string why;
        if (!s->open(plan, why)) {
            error = why;
            return false;
        }
        stream = std::move(s);
        ensure_buffer(
            plan.kind == InputPlan::Kind::memory
                ? std::min<std::size_t>(std::max<std::size_t>(plan.size + 1, 4096), kReadChunk)
                : kReadChunk);
        input_index = static_cast<std::uint32_t>(next_input);
        ++next_input;
        line_no = plan.first_line;
        route_to = plan.route_to;
        if (!plan.failure.empty())
            record(NETFEAT_EVENT_REJECTED, line_no,
                   std::string(kExportNames[route_to]) + "() error: " + plan.failure);
        pos = end = 0;
        eof = false;
        skipping_long = false;
        return true;
    }

    void close_input() {
        for (auto& message : stream->read_errors)
            record(NETFEAT_READ_ERROR, line_no, message);
        if (digests.size() < inputs.size())
            digests.resize(inputs.size());
        digests[input_index] = Digest{true, stream->raw_consumed, stream->crc};
        raw_before += stream->raw_consumed;
        stream.reset();
    }

    // Without text fields to copy, every line is routed by its full check:
    // one DOM parse, which is also the parse a routed line's table reads.
    // With text fields (whose own text the DOM does not keep), lines are
    // routed by the document stream, and a routed line's check then parses
    // it. Both ways give the same rows, records and counts.
    bool routing_by_check() const { return opt.field_names.empty(); }

    // Fills the batch from the inputs; false on an error that stops the reader.
    bool fill() {
        while (!full()) {
            if (!stream) {
                if (next_input >= inputs.size())
                    return true;
                if (!open_next())
                    return false;
            }
            if (skipping_long) {
                const char* nl =
                    static_cast<const char*>(std::memchr(buf.data() + pos, '\n', end - pos));
                batch.bytes_covered += (nl ? static_cast<std::size_t>(nl - buf.data()) : end) - pos;
                if (nl != nullptr) {
                    pos = static_cast<std::size_t>(nl - buf.data()) + 1;
                    skipping_long = false;
                    ++line_no;
                    ++batch.lines_read;
                    continue;
                }
                pos = end = 0;
                if (!read_more()) {
                    skipping_long = false;
                    ++line_no;
                    ++batch.lines_read;
                    close_input();
                }
                continue;
            }
            // The complete lines in the buffer.
            const char* b = buf.data() + pos;
            const char* data_end = buf.data() + end;
            const void* last_nl = end > pos ? memrchr(b, '\n', end - pos) : nullptr;
            const char* q =
                last_nl != nullptr ? static_cast<const char*>(last_nl) + 1 : (eof ? data_end : b);
            if (q == b) {
                if (eof) {
                    close_input();
                    continue;
                }
                if (end - pos > opt.max_line) {
                    record(
                        NETFEAT_LINE_TOO_LONG, line_no,
                        "line longer than the limit of " + std::to_string(opt.max_line) + " bytes");
                    batch.bytes_covered += end - pos;
                    pos = end = 0;
                    skipping_long = true;
                    continue;
                }
                if (!read_more())
                    eof = true;
                continue;
            }
            const bool by_check = routing_by_check();
            while (buf.data() + pos < q && !full()) {
                const char* p = buf.data() + pos;
                if (by_check) {
                    route_checked(p, line_end(p, q));
                    continue;
                }
                if (single_lines > 0) {
                    --single_lines;
                    route_single(p, line_end(p, q));
                    continue;
                }
                if (route_stream(q)) {
                    single_budget = 8;
                } else {
                    single_lines = single_budget;
                    single_budget = std::min<std::size_t>(single_budget * 2, 4096);
                }
            }
        }
        return true;
    }

    // --- rows --------------------------------------------------------------

    // The features stage of protocol p, made when first needed.
    nfreader::ProtocolFeatures& features_of(int p) {
        if (!features[p])
            features[p] = std::make_unique<nfreader::ProtocolFeatures>(p);
        return *features[p];
    }

    // The protocol's columns of the batch, from its features stage.
    void write_columns(int p) {
        nfreader::ProtocolFeatures& table = features_of(p);
        if (context_on() && !windows) {
            windows = std::make_unique<netfeat::features::ContextWindows>(opt.context);
            context_row.resize(windows->columns().size());
        }
        const double before = thread_cpu();
        const bool handed = table.handed() > 0;
        batch.p[p].rows =
            table.columns(opt.column_list(p), opt.feature_sets, windows.get(), batch.p[p]);
        library_cpu += thread_cpu() - before;
        if (handed)
            ++library_calls;
    }

    int next(const netfeat_batch** out) {
        *out = nullptr;
        if (failed)
            return -1;
        started_ = true;
        batch.records.clear();
        batch.others.clear();
        batch.other_index.clear();
        batch.unrouted_types.clear();
        batch.lines_read = batch.bytes_covered = batch.record_bytes = 0;
        batch.events = 0;
        batch.keep_lines = opt.keep_lines;
        for (auto& rows : batch.p)
            rows.clear(opt.field_names.size());
        for (auto& f : features)
            if (f)
                f->clear();
        if (!fill())
            return stop();
        batch.p[NETFEAT_PROTOCOLS].rows = batch.unrouted_types.size();
        if (batch.lines_read == 0 && batch.records.empty() && !stream &&
            next_input >= inputs.size())
            return 0;
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
            if (opt.extracts(p))
                write_columns(p);
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
            ProtocolRows& rows = batch.p[p];
            if (!opt.keep_events || rows.rows == 0 || rows.rows != rows.spans.size())
                continue;
            rows.events += ']';
            for (const auto& span : rows.spans)
                rows.event_offsets.push_back(span.first);
            rows.event_offsets.push_back(rows.events.size());
        }
        std::stable_sort(batch.records.begin(), batch.records.end(),
                         [](const Record& a, const Record& b) {
                             return a.input != b.input ? a.input < b.input : a.line < b.line;
                         });
        *out = &batch;
        return 1;
    }

    int stop() {
        failed = true;
        return -1;
    }

    int rewind() {
        for (const auto& plan : inputs)
            if (plan.kind == InputPlan::Kind::fd) {
                if (plan.fd_start < 0)
                    return fail("cannot rewind: an input descriptor cannot seek back");
                if (lseek(plan.fd, static_cast<off_t>(plan.fd_start), SEEK_SET) < 0)
                    return fail("cannot rewind: seeking back in an input descriptor failed");
            }
        stream.reset();
        next_input = 0;
        raw_before = 0;
        pos = end = 0;
        eof = skipping_long = false;
        single_lines = 0;
        single_budget = 8;
        started_ = failed = false;
        for (auto& rows : batch.p)
            rows.clear(opt.field_names.size());
        for (auto& f : features)
            if (f)
                f->clear();
        batch.records.clear();
        batch.others.clear();
        batch.other_index.clear();
        batch.unrouted_types.clear();
        digests.clear();
        windows.reset();
        late_events = untimed_events = 0;
        return 0;
    }
};

}  // namespace nfreader

// The C handle: the options the setters fill, the inputs, and the reader
// that reads them.
struct netfeat_reader {
    nfreader::Options options;
    std::vector<InputPlan> inputs;
    std::string error;
    nfreader::Reader reader{options, inputs, error};

    int fail(std::string message) {
        error = std::move(message);
        return -1;
    }

    // The options and inputs to change: null (and the error) once a pass runs.
    nfreader::Options* settings() {
        if (reader.started()) {
            error =
                "settings and inputs can only change before the first batch (or after a rewind)";
            return nullptr;
        }
        return &options;
    }
};

// --- the C interface ---------------------------------------------------------

namespace {

template <class F>
int guarded(netfeat_reader* r, F&& body) noexcept {
    if (r == nullptr)
        return -1;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        r->error = "out of memory";
    } catch (const std::exception& e) {
        r->error = e.what();
    }
    return -1;
}

bool valid_protocol(int p) {
    return p >= 0 && p < NETFEAT_PROTOCOLS;
}

// A column list the extractors take without failing: null, a text, an array
// of texts (or an object whose member values are texts).
std::string column_list_problem(const char* text) {
    Json list;
    try {
        list = Json::parse(text);
    } catch (const std::exception& e) {
        return std::string("the column list is not JSON: ") + e.what();
    }
    if (list.is_null() || list.is_string())
        return {};
    if (list.is_array() || list.is_object()) {
        for (const auto& name : list)
            if (!name.is_string())
                return "every name of a column list must be a text";
        return {};
    }
    return "a column list is a JSON array of texts";
}

int add_input(netfeat_reader* r, InputPlan plan, const char* name,
              const std::string& default_name) {
    if (r->inputs.size() >= UINT32_MAX)
        return r->fail("too many inputs");
    plan.name = name != nullptr ? std::string(name) : default_name;
    if (plan.first_line == 0)
        plan.first_line = 1;
    r->inputs.push_back(std::move(plan));
    return 0;
}

}  // namespace

extern "C" {

netfeat_reader* netfeat_reader_new(void) {
    try {
        return new netfeat_reader();
    } catch (...) {
        return nullptr;
    }
}

void netfeat_reader_free(netfeat_reader* r) {
    delete r;
}

const char* netfeat_reader_error(const netfeat_reader* r) {
    return r == nullptr ? "" : r->error.c_str();
}

namespace {

// A size setting of at least 1, taken only before the first batch.
int set_size(netfeat_reader* r, std::size_t n, std::size_t nfreader::Options::*setting,
             const char* too_small) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        if (n == 0)
            return r->fail(too_small);
        o->*setting = n;
        return 0;
    });
}

}  // namespace

int netfeat_reader_set_batch_events(netfeat_reader* r, size_t n) {
    return set_size(r, n, &nfreader::Options::batch_events,
                    "the batch size must be at least 1 event");
}

int netfeat_reader_set_batch_bytes(netfeat_reader* r, size_t n) {
    return set_size(r, n, &nfreader::Options::batch_bytes,
                    "the batch size must be at least 1 byte");
}

int netfeat_reader_set_max_line_bytes(netfeat_reader* r, size_t n) {
    return set_size(r, n, &nfreader::Options::max_line, "the line limit must be at least 1 byte");
}

int netfeat_reader_set_protocols(netfeat_reader* r, unsigned mask) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        if (mask & ~0xFu)
            return r->fail("unknown protocol bits in the mask");
        o->protocols = mask;
        return 0;
    });
}

int netfeat_reader_set_columns(netfeat_reader* r, int protocol, const char* column_list_json) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        if (!valid_protocol(protocol))
            return r->fail("unknown protocol " + std::to_string(protocol));
        if (column_list_json == nullptr) {
            o->has_columns[protocol] = false;
            o->column_lists[protocol] = netfeat::ColumnList{};
            return 0;
        }
        const std::string problem = column_list_problem(column_list_json);
        if (!problem.empty())
            return r->fail(problem);
        o->column_lists[protocol] = netfeat::read_column_list(column_list_json);
        o->has_columns[protocol] = true;
        return 0;
    });
}

int netfeat_reader_set_fields(netfeat_reader* r, const char* field_list_json) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        std::vector<std::string> names;
        if (field_list_json != nullptr) {
            Json list;
            try {
                list = Json::parse(field_list_json);
            } catch (const std::exception& e) {
                return r->fail(std::string("the field list is not JSON: ") + e.what());
            }
            if (!list.is_null() && !list.is_array())
                return r->fail("a field list is a JSON array of member names");
            for (const auto& name : list) {
                if (!name.is_string())
                    return r->fail("every name of a field list must be a text");
                names.push_back(name.get<std::string>());
            }
        }
        o->field_names = std::move(names);
        return 0;
    });
}

namespace {

// An on/off setting, taken only before the first batch.
int set_flag(netfeat_reader* r, bool nfreader::Options::*flag, int on) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        o->*flag = on != 0;
        return 0;
    });
}

}  // namespace

int netfeat_reader_set_keep_lines(netfeat_reader* r, int keep) {
    return set_flag(r, &nfreader::Options::keep_lines, keep);
}

int netfeat_reader_set_keep_events(netfeat_reader* r, int keep) {
    return set_flag(r, &nfreader::Options::keep_events, keep);
}

int netfeat_reader_set_keep_unrouted(netfeat_reader* r, int keep) {
    return set_flag(r, &nfreader::Options::keep_unrouted, keep);
}

int netfeat_reader_set_digest(netfeat_reader* r, int on) {
    return set_flag(r, &nfreader::Options::digest, on);
}

int netfeat_reader_set_feature_sets(netfeat_reader* r, unsigned mask) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        if (mask == 0 || mask >= (1u << 3))
            return r->fail(
                "feature sets: a mask of 1 << NETFEAT_SET_SPEC ... with at least one set");
        o->feature_sets = mask;
        return 0;
    });
}

int netfeat_reader_set_context(netfeat_reader* r, const uint32_t* windows, size_t count,
                               uint32_t lateness) {
    return guarded(r, [&] {
        nfreader::Options* o = r->settings();
        if (o == nullptr)
            return -1;
        if (windows == nullptr && count != 0)
            return r->fail("no windows given");
        netfeat::features::ContextSettings settings;
        settings.windows.assign(windows, windows + count);
        settings.lateness = lateness;
        try {
            netfeat::features::ContextWindows check(settings);
        } catch (const std::invalid_argument& e) {
            return r->fail(e.what());
        }
        o->context = std::move(settings);
        return 0;
    });
}

uint64_t netfeat_reader_late_events(const netfeat_reader* r) {
    return r == nullptr ? 0 : r->reader.late_events;
}

uint64_t netfeat_reader_untimed_events(const netfeat_reader* r) {
    return r == nullptr ? 0 : r->reader.untimed_events;
}

int netfeat_reader_add_file(netfeat_reader* r, const char* path, const char* name) {
    return guarded(r, [&] {
        if (r->settings() == nullptr)
            return -1;
        if (path == nullptr)
            return r->fail("no path given");
        InputPlan plan;
        plan.kind = InputPlan::Kind::file;
        plan.path = path;
        // Opened once now, so that an unreadable file is an error at once.
        InputStream probe;
        std::string why;
        if (!probe.open(plan, why))
            return r->fail(why);
        return add_input(r, std::move(plan), name, path);
    });
}

int netfeat_reader_add_file_range(netfeat_reader* r, const char* path, uint64_t offset,
                                  uint64_t length, uint64_t first_line, const char* name) {
    return guarded(r, [&] {
        if (r->settings() == nullptr)
            return -1;
        if (path == nullptr)
            return r->fail("no path given");
        InputPlan plan;
        plan.kind = InputPlan::Kind::range;
        plan.path = path;
        plan.offset = offset;
        plan.length = length;
        plan.first_line = first_line;
        InputStream probe;
        std::string why;
        if (!probe.open(plan, why))
            return r->fail(why);
        return add_input(r, std::move(plan), name, path);
    });
}

int netfeat_reader_add_fd(netfeat_reader* r, int fd, const char* name) {
    return guarded(r, [&] {
        if (r->settings() == nullptr)
            return -1;
        if (fd < 0)
            return r->fail("not a descriptor: " + std::to_string(fd));
        InputPlan plan;
        plan.kind = InputPlan::Kind::fd;
        plan.fd = fd;
        plan.fd_start = static_cast<std::int64_t>(lseek(fd, 0, SEEK_CUR));
        return add_input(r, std::move(plan), name,
                         fd == 0 ? "<stdin>" : "<fd " + std::to_string(fd) + ">");
    });
}

int netfeat_reader_add_memory(netfeat_reader* r, const void* data, size_t size, uint64_t first_line,
                              const char* name) {
    return guarded(r, [&] {
        if (r->settings() == nullptr)
            return -1;
        if (data == nullptr && size > 0)
            return r->fail("no memory given");
        InputPlan plan;
        plan.kind = InputPlan::Kind::memory;
        plan.data = static_cast<const unsigned char*>(data);
        plan.size = size;
        plan.first_line = first_line;
        return add_input(r, std::move(plan), name, "<memory>");
    });
}

int netfeat_reader_add_events(netfeat_reader* r, int protocol, const void* data, size_t size,
                              const char* name) {
    return guarded(r, [&] {
        if (r->settings() == nullptr)
            return -1;
        if (!valid_protocol(protocol))
            return r->fail("unknown protocol " + std::to_string(protocol));
        if (data == nullptr && size > 0)
            return r->fail("no memory given");
        nfreader::EventLines events = nfreader::event_lines(
            std::string_view(static_cast<const char*>(data), data == nullptr ? 0 : size));
        InputPlan plan;
        plan.kind = InputPlan::Kind::memory;
        plan.owned = std::make_shared<const std::string>(std::move(events.lines));
        plan.data = reinterpret_cast<const unsigned char*>(plan.owned->data());
        plan.size = plan.owned->size();
        plan.route_to = protocol;
        plan.failure = std::move(events.failure);
        return add_input(r, std::move(plan), name, "<events>");
    });
}

size_t netfeat_reader_inputs(const netfeat_reader* r) {
    return r == nullptr ? 0 : r->inputs.size();
}

const char* netfeat_reader_input_name(const netfeat_reader* r, size_t input) {
    return r == nullptr || input >= r->inputs.size() ? nullptr : r->inputs[input].name.c_str();
}

uint64_t netfeat_reader_bytes_read(const netfeat_reader* r) {
    if (r == nullptr)
        return 0;
    return r->reader.raw_before + (r->reader.stream ? r->reader.stream->raw_consumed : 0);
}

int netfeat_reader_next(netfeat_reader* r, const netfeat_batch** batch) {
    if (batch == nullptr) {
        if (r != nullptr)
            r->error = "no place for the batch given";
        return -1;
    }
    *batch = nullptr;
    return guarded(r, [&] {
        const int status = r->reader.next(batch);
        return status;
    });
}

int netfeat_reader_rewind(netfeat_reader* r) {
    return guarded(r, [&] { return r->reader.rewind(); });
}

int netfeat_reader_input_digest(const netfeat_reader* r, size_t input, uint64_t* bytes,
                                uint32_t* crc) {
    if (r == nullptr || !r->options.digest || input >= r->reader.digests.size() ||
        !r->reader.digests[input].complete)
        return -1;
    if (bytes != nullptr)
        *bytes = r->reader.digests[input].bytes;
    if (crc != nullptr)
        *crc = static_cast<uint32_t>(r->reader.digests[input].crc);
    return 0;
}

int netfeat_reader_library_usage(const netfeat_reader* r, double* cpu_seconds, uint64_t* calls,
                                 uint64_t* bytes) {
    if (r == nullptr)
        return -1;
    if (cpu_seconds != nullptr)
        *cpu_seconds = r->reader.library_cpu;
    if (calls != nullptr)
        *calls = r->reader.library_calls;
    if (bytes != nullptr)
        *bytes = r->reader.library_bytes;
    return 0;
}

}  // extern "C"
