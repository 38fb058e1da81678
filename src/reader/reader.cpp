// The log reader: lines in, routed by simdjson's document stream, feature
// rows from the library's exports, read back into typed columns.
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

#include "netfeat.h"
#include "reader/line_check.h"
#include "reader/source.h"

namespace od = simdjson::ondemand;
using nfreader::InputPlan;
using nfreader::InputStream;

namespace {

using Json = nlohmann::json;
using Export = int (*)(const char*, const char*, char**);

constexpr Export kExports[NETFEAT_PROTOCOLS] = {
    extract_flow_features_json, extract_http_features_json, extract_dns_features_json,
    extract_tls_features_json};
constexpr const char* kExportNames[NETFEAT_PROTOCOLS] = {
    "extract_flow_features_json", "extract_http_features_json", "extract_dns_features_json",
    "extract_tls_features_json"};
constexpr const char* kProtocolNames[NETFEAT_PROTOCOLS] = {"flow", "http", "dns", "tls"};
// One event that gives every extractor a row, to learn a column list's names.
constexpr const char* kProbeEvent = "[{\"dns\":{}}]";
constexpr const char* kCounters[5] = {"bytes_toclient", "bytes_toserver", "pkts_toclient",
                                      "pkts_toserver", "age"};

constexpr std::size_t kReadChunk = 1 << 20;
// simdjson's document stream is given windows of this size: a line longer
// than that is routed on its own.
constexpr std::size_t kStreamWindow = 256 * 1024;

// The flow section's counters and texts, told apart by length first: the
// check runs on every member of every flow event.
bool is_counter(std::string_view key) {
    switch (key.size()) {
        case 3:
            return key == "age";
        case 13:
            return key == "pkts_toclient" || key == "pkts_toserver";
        case 14:
            return key == "bytes_toclient" || key == "bytes_toserver";
        default:
            return false;
    }
}

bool is_flow_text(std::string_view key) {
    return key == "state" || key == "reason";
}

// Whether a member's name, given by its raw text just after the opening
// quote, is `name`: for a line without a backslash (so without escapes) the
// name's bytes then its closing quote, found without first walking to the
// name's end. The read buffer's padding covers the bytes compared past a
// shorter name.
template <std::size_t N>
bool raw_is(const char* raw, const char (&name)[N]) {
    return std::memcmp(raw, name, N - 1) == 0 && raw[N - 1] == '"';
}

bool raw_is_counter(const char* raw) {
    switch (raw[0]) {
        case 'a':
            return raw_is(raw, "age");
        case 'b':
            return raw_is(raw, "bytes_toclient") || raw_is(raw, "bytes_toserver");
        case 'p':
            return raw_is(raw, "pkts_toclient") || raw_is(raw, "pkts_toserver");
        default:
            return false;
    }
}

bool raw_is_flow_text(const char* raw) {
    return raw_is(raw, "state") || raw_is(raw, "reason");
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool all_space(const char* p, const char* e) {
    for (; p < e; ++p)
        if (!is_space(*p))
            return false;
    return true;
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

struct Result {
    char* text = nullptr;
    ~Result() { free_allocated(text); }
};

struct Record {
    int kind;
    std::uint32_t input;
    std::uint64_t line;
    std::string reason;
};

// What routing learned from one line.
struct Facts {
    bool has_type = false;
    std::string type;
    bool dns_object = false;
    bool flow_suspect = false;  // the flow section may break the counter rules
    std::vector<std::string> field_text;
    std::vector<std::uint8_t> field_present;

    void clear(std::size_t fields) {
        has_type = dns_object = flow_suspect = false;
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

struct Column {
    std::string name;
    int type = NETFEAT_U64;
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> i;
    std::vector<double> d;
    const void* data() const {
        if (type == NETFEAT_U64)
            return u.empty() ? nullptr : u.data();
        if (type == NETFEAT_I64)
            return i.empty() ? nullptr : i.data();
        return d.empty() ? nullptr : d.data();
    }
};

int column_type(int protocol, const std::string& name) {
    switch (protocol) {
        case NETFEAT_FLOW:
            return NETFEAT_U64;
        case NETFEAT_HTTP:
            return name == "bytes_toclient" || name == "bytes_toserver" ? NETFEAT_U64 : NETFEAT_I64;
        default:
            return NETFEAT_F64;
    }
}

// Per-row texts: one buffer, rows + 1 offsets, presence bytes.
struct TextColumn {
    std::string text;
    std::vector<std::uint64_t> offsets{0};
    std::vector<std::uint8_t> present;
    void clear() {
        text.clear();
        offsets.assign(1, 0);
        present.clear();
    }
    void push(std::string_view t, bool here) {
        text.append(t.data(), t.size());
        offsets.push_back(text.size());
        present.push_back(here ? 1 : 0);
    }
    void keep(const std::vector<char>& kept) {
        TextColumn out;
        for (std::size_t r = 0; r + 1 < offsets.size(); ++r)
            if (kept[r])
                out.push(std::string_view(text).substr(offsets[r], offsets[r + 1] - offsets[r]),
                         present[r] != 0);
        *this = std::move(out);
    }
};

struct ProtocolRows {
    std::size_t rows = 0;
    std::vector<Column> columns;
    std::vector<std::uint32_t> row_inputs;
    std::vector<std::uint64_t> row_lines;
    std::vector<TextColumn> fields;
    TextColumn lines;
    // Staged events: the export's argument, without its closing bracket.
    std::string events;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each event's text in `events`
    // Once the batch is done: `events` closed by ']', and where each row's
    // event starts in it (rows + 1 offsets).
    std::vector<std::uint64_t> event_offsets;

    // Columns of earlier batches leave their memory here for the next ones,
    // so that a batch allocates nothing once the reader is warm.
    std::vector<Column> spare;

    Column& add_column(const std::string& name, int type) {
        if (spare.empty()) {
            columns.emplace_back();
        } else {
            columns.push_back(std::move(spare.back()));
            spare.pop_back();
        }
        Column& c = columns.back();
        c.name = name;
        c.type = type;
        c.u.clear();
        c.i.clear();
        c.d.clear();
        return c;
    }
    void drop_columns() {
        for (auto& c : columns)
            spare.push_back(std::move(c));
        columns.clear();
    }

    void clear(std::size_t field_count) {
        rows = 0;
        drop_columns();
        row_inputs.clear();
        row_lines.clear();
        fields.resize(field_count);
        for (auto& f : fields)
            f.clear();
        lines.clear();
        events.assign(1, '[');
        spans.clear();
        event_offsets.clear();
    }
};

}  // namespace

struct netfeat_batch {
    // The four protocols' rows, then the kept events that were not routed.
    ProtocolRows p[NETFEAT_PROTOCOLS + 1];
    std::vector<std::uint32_t> unrouted_types;  // each kept one's entry in `others`
    std::vector<Record> records;
    // A deque, whose entries stay in place, so that the index can view their names.
    std::deque<std::pair<std::string, std::uint64_t>> others;
    std::unordered_map<std::string_view, std::size_t> other_index;  // type -> its entry
    std::uint64_t lines_read = 0;
    std::uint64_t bytes_covered = 0;
    std::uint64_t record_bytes = 0;  // what the records cost: see record()
    std::size_t events = 0;
    bool keep_lines = false;
};

struct netfeat_reader {
    // Settings.
    std::size_t batch_events = 10000;
    std::size_t batch_bytes = std::size_t{64} << 20;
    std::size_t max_line = std::size_t{16} << 20;
    unsigned protocols = 0xF;
    bool has_columns[NETFEAT_PROTOCOLS] = {};
    std::string columns[NETFEAT_PROTOCOLS];
    std::vector<std::string> field_names;
    bool keep_lines = false;
    bool keep_unrouted = false;
    bool digest = false;
    std::vector<InputPlan> inputs;

    // What went to libnetfeat: CPU seconds of the calling thread inside its
    // calls, the calls, and the bytes of event text handed over.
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

    std::string error;
    bool started = false;
    bool failed = false;

    // The columns of a protocol's rows when a batch has none of them (and
    // the names every batch has, where they are fixed).
    // Learnt when first needed, so that a reader whose batches all have
    // rows of its protocols never calls an extractor just for names.
    bool names_known[NETFEAT_PROTOCOLS] = {};
    std::vector<std::string> default_names[NETFEAT_PROTOCOLS];

    // The input being read.
    std::size_t next_input = 0;
    std::unique_ptr<InputStream> stream;
    std::uint32_t input_index = 0;
    std::uint64_t line_no = 1;
    std::uint64_t raw_before = 0;  // raw bytes of the inputs already closed
    std::vector<char> buf;         // decoded bytes; SIMDJSON_PADDING beyond `cap`
    std::size_t cap = 0, pos = 0, end = 0;
    bool eof = false;
    bool skipping_long = false;  // inside a line longer than max_line
    std::size_t single_lines = 0, single_budget = 8;
    // Bytes of the recent lines that went to an extractor and that did not
    // (halved as they grow): see routing_by_check.
    std::uint64_t routed_bytes = 0, checked_bytes = 0;

    od::parser stream_parser;
    od::parser line_parser;
    simdjson::dom::parser out_parser;
    simdjson::dom::parser dom_parser;
    std::string out_copy;
    Facts slots[2];
    Facts* fx = &slots[0];     // the facts being gathered
    bool plain_names = false;  // the line being walked holds no backslash

    netfeat_batch batch;

    netfeat_reader() {
        stream_parser.threaded = false;  // the reader starts no thread
        if (dom_parser.allocate(1 << 16, nfreader::kMaxLineDepth) != simdjson::SUCCESS)
            failed = true;  // no memory: every call then fails
        if (failed)
            error = "out of memory";
    }

    int fail(std::string message) {
        error = std::move(message);
        return -1;
    }

    bool settable() {
        if (started) {
            error =
                "settings and inputs can only change before the first batch (or after a rewind)";
            return false;
        }
        return true;
    }

    // A batch also ends at as many records, or distinct other types, as its
    // event limit, and its records count towards its bytes: a log of bad
    // lines or of ever new types keeps each batch bounded.
    bool full() const {
        return batch.events >= batch_events || batch.records.size() >= batch_events ||
               batch.others.size() >= batch_events ||
               batch.bytes_covered + batch.record_bytes >= batch_bytes;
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

    // Every call of an export goes through here, to be counted.
    int call_export(int p, const char* events, std::size_t bytes, const char* list, char** out) {
        const double before = thread_cpu();
        const int status = kExports[p](events, list, out);
        library_cpu += thread_cpu() - before;
        ++library_calls;
        library_bytes += bytes;
        return status;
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
            const std::size_t n = field_names.size();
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
            while (f < n && (key != field_names[f] || fx->field_present[f]))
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
            } else if (named("dns")) {
                od::json_type t;
                if (auto e = value.type().get(t))
                    return e;
                fx->dns_object = t == od::json_type::object;
            } else if ((protocols & (1u << NETFEAT_FLOW)) != 0 && named("flow")) {
                // Only an event routed to the flow extractor needs its
                // section screened.
                if (!wanted)
                    if (auto e = check_flow(value))
                        return e;
                // Copied as a field: the flow extractor's rules are then
                // checked exactly, on the whole line.
                if (wanted)
                    fx->flow_suspect = true;
            }
            if (wanted)
                if (auto e = take_field(value, f))
                    return e;
        }
        return simdjson::SUCCESS;
    }

    // The flow section as the flow extractor reads it: five non-negative
    // integer counters and a "state" and "reason" text, each optional. Only
    // marks a section that may break those rules; the exact verdict and its
    // wording come from flow_rejection.
    simdjson::error_code check_flow(od::value& value) {
        fx->flow_suspect = false;
        od::json_type t;
        if (auto e = value.type().get(t))
            return e;
        if (t != od::json_type::object) {
            fx->flow_suspect = true;
            return simdjson::SUCCESS;
        }
        od::object flow;
        if (auto e = value.get_object().get(flow))
            return e;
        for (auto member_result : flow) {
            // In place, as in walk.
            if (auto e = member_result.error())
                return e;
            od::field& member = member_result.value_unsafe();
            const char* raw = member.key().raw();
            std::string_view key;
            if (!plain_names)
                if (auto e = name_of(member, key))
                    return e;
            od::value& v = member.value();
            if (plain_names ? raw_is_flow_text(raw) : is_flow_text(key)) {
                od::json_type vt;
                if (auto e = v.type().get(vt))
                    return e;
                if (vt != od::json_type::string)
                    fx->flow_suspect = true;
            } else if (plain_names ? raw_is_counter(raw) : is_counter(key)) {
                // The extractor takes any integer >= 0 (-0 too): one that
                // simdjson reads as an unsigned 64-bit integer is one for
                // sure; anything else is left to the exact check.
                std::uint64_t x = 0;
                if (v.get_uint64().get(x) != simdjson::SUCCESS)
                    fx->flow_suspect = true;
            }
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
        fx->clear(field_names.size());
        if (const auto it = event.find("event_type"); it != event.end() && it->is_string()) {
            fx->has_type = true;
            fx->type = it->get<std::string>();
        }
        if (const auto it = event.find("dns"); it != event.end())
            fx->dns_object = it->is_object();
        fx->flow_suspect = event.contains("flow");
        for (std::size_t f = 0; f < field_names.size(); ++f) {
            const auto it = event.find(field_names[f]);
            if (it == event.end() || it->is_null())
                continue;
            fx->field_text[f] = it->is_string() ? it->get<std::string>() : it->dump();
            fx->field_present[f] = 1;
        }
    }

    // Why the flow extractor refuses `event`, in its own words, or "" when it
    // takes it (the rules of its counters and texts, checked in its order).
    static std::string flow_rejection(std::string_view event) {
        try {
            const Json doc = Json::parse(event.begin(), event.end());
            static const Json empty = Json::object();
            const auto found = doc.find("flow");
            const Json& flow = found == doc.end() ? empty : *found;
            const std::string prefix = "extract_flow_features_json() error: ";
            for (const char* key : kCounters) {
                if (!flow.is_object())
                    return prefix + "Counter container must be an object";
                const auto it = flow.find(key);
                if (it == flow.end() || it->is_number_unsigned() ||
                    (it->is_number_integer() && it->get<std::int64_t>() >= 0))
                    continue;
                return prefix + "Expected a non-negative uint64 integer: " + key;
            }
            for (const char* key : {"state", "reason"}) {
                const auto it = flow.find(key);
                if (it == flow.end())
                    continue;
                try {
                    (void)it->get<std::string>();
                } catch (const std::exception& e) {
                    return prefix + e.what();
                }
            }
            return {};
        } catch (const std::exception& e) {
            return std::string("extract_flow_features_json() error: ") + e.what();
        }
    }

    // A line whose facts are known: routed, counted or recorded.
    // `event` is the object's text, `bytes` the line's length; `checked`
    // when the line has had its full check already.
    void take(std::string_view event, std::size_t bytes, bool checked = false) {
        const std::uint64_t line = line_no;
        int p = fx->protocol();
        if (p >= 0 && !(protocols & (1u << p)))
            p = -1;
        if (p < 0) {
            checked_bytes += bytes;
            // Not handed to the library: checked in full here.
            if (!checked && !full_check(event, line))
                return;
            const std::size_t type =
                count_other(fx->has_type ? std::string_view(fx->type) : std::string_view());
            if (keep_unrouted) {
                ProtocolRows& kept = batch.p[NETFEAT_PROTOCOLS];
                kept.row_inputs.push_back(input_index);
                kept.row_lines.push_back(line);
                for (std::size_t f = 0; f < field_names.size(); ++f)
                    kept.fields[f].push(fx->field_text[f], fx->field_present[f] != 0);
                kept.lines.push(event, true);
                batch.unrouted_types.push_back(static_cast<std::uint32_t>(type));
                ++batch.events;  // kept events count towards the batch's size
            }
            return;
        }
        routed_bytes += bytes;
        ++batch.events;
        if (p == NETFEAT_DNS && !fx->dns_object) {
            if (checked || full_check(event, line))
                record(NETFEAT_NO_SECTION, line,
                       "dns event without a \"dns\" object (the DNS extractor gives it no row)");
            return;
        }
        if (p == NETFEAT_FLOW && fx->flow_suspect) {
            // Refused here, so that the library never has to say so on stderr.
            if (!checked && !full_check(event, line))
                return;
            std::string why = flow_rejection(event);
            if (!why.empty()) {
                record(NETFEAT_EVENT_REJECTED, line, std::move(why));
                return;
            }
        }
        ProtocolRows& rows = batch.p[p];
        if (!rows.spans.empty())
            rows.events += ',';
        rows.spans.emplace_back(rows.events.size(), event.size());
        rows.events.append(event.data(), event.size());
        rows.row_inputs.push_back(input_index);
        rows.row_lines.push_back(line);
        for (std::size_t f = 0; f < field_names.size(); ++f)
            rows.fields[f].push(fx->field_text[f], fx->field_present[f] != 0);
        if (keep_lines)
            rows.lines.push(event, true);
    }

    // The full check of a line's object: false (and a record) when it is no
    // valid JSON object. simdjson decides; nlohmann-json words the reason and
    // has the last word where the two differ.
    bool full_check(std::string_view event, std::uint64_t line) {
        simdjson::dom::element doc;
        const bool inside =
            event.data() >= buf.data() && event.data() + event.size() <= buf.data() + end;
        simdjson::error_code e;
        if (inside)
            e = dom_parser.parse(event.data(), event.size(), false).get(doc);
        else
            e = dom_parser.parse(event.data(), event.size(), true).get(doc);
        if (!e && doc.is_object())
            return true;
        std::string why = nfreader::bad_line_reason(event);
        if (why.empty())
            return true;
        record(NETFEAT_BAD_LINE, line, std::move(why));
        return false;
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
        const std::size_t bytes = static_cast<std::size_t>(e - b);
        if (bytes > max_line) {
            record(NETFEAT_LINE_TOO_LONG, line_no,
                   "line of " + std::to_string(bytes) + " bytes, longer than the limit of " +
                       std::to_string(max_line));
            advance(e);
            return false;
        }
        const char* s = b;
        if (e - s >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0)
            s += 3;
        while (s < e && is_space(*s))
            ++s;
        const char* t = e;
        while (t > s && is_space(t[-1]))
            --t;
        if (s == t) {  // a blank line
            advance(e);
            return false;
        }
        event = std::string_view(s, static_cast<std::size_t>(t - s));
        return true;
    }

    // Facts of a line that is valid JSON but that simdjson could not take;
    // false (and a record) when it is no valid JSON object after all.
    bool facts_of_rest(std::string_view event) {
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
        if (!dom_parser.parse(event.data(), event.size(), false).get(doc) &&
            !doc.get_object().get(object)) {
            dom_facts(object);
        } else if (!facts_of_rest(event)) {
            advance(e);
            return;
        }
        take(event, static_cast<std::size_t>(e - b), true);
        advance(e);
    }

    // The members routing needs, from a parsed object, read as walk reads
    // them: the last of a repeated name counts.
    void dom_facts(simdjson::dom::object object) {
        const bool flow = (protocols & (1u << NETFEAT_FLOW)) != 0;
        for (const auto member : object) {
            const std::string_view key = member.key;
            if (key == "event_type") {
                std::string_view t;
                fx->has_type = member.value.get_string().get(t) == simdjson::SUCCESS;
                fx->type.assign(fx->has_type ? t : std::string_view());
            } else if (key == "dns") {
                fx->dns_object = member.value.is_object();
            } else if (flow && key == "flow") {
                simdjson::dom::object section;
                fx->flow_suspect = member.value.get_object().get(section) != simdjson::SUCCESS;
                if (fx->flow_suspect)
                    continue;
                for (const auto m : section) {
                    if (is_flow_text(m.key)) {
                        if (!m.value.is_string())
                            fx->flow_suspect = true;
                    } else if (is_counter(m.key)) {
                        std::uint64_t x = 0;
                        if (m.value.get_uint64().get(x) != simdjson::SUCCESS)
                            fx->flow_suspect = true;
                    }
                }
            }
        }
    }

    // Routes one line on its own.
    void route_single(const char* b, const char* e) {
        std::string_view event;
        if (!line_text(b, e, event))
            return;
        const std::size_t bytes = static_cast<std::size_t>(e - b);
        const char* s = event.data();
        fx->clear(field_names.size());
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
        take(event, bytes);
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
            if (bytes > max_line) {
                record(NETFEAT_LINE_TOO_LONG, line_no,
                       "line of " + std::to_string(bytes) + " bytes, longer than the limit of " +
                           std::to_string(max_line));
            } else {
                const char* t = pending_end;
                while (t > pending_start && is_space(t[-1]))
                    --t;
                take(std::string_view(pending_start, static_cast<std::size_t>(t - pending_start)),
                     bytes);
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
            fx->clear(field_names.size());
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
        s->digest = digest;  // before open, which reads the first bytes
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

    // Where most bytes go to no extractor (one protocol of a mixed log),
    // each line is routed by the full check it needs anyway: one DOM parse
    // instead of the document stream and then a DOM parse. Chosen for each
    // read from the bytes of the lines before; both ways give the same rows,
    // records and counts.
    bool routing_by_check() {
        // Before any line is read: a protocol left out is a guess that some
        // lines will go to no extractor.
        const bool unrouted_likely = checked_bytes + routed_bytes == 0
                                         ? protocols != (1u << NETFEAT_PROTOCOLS) - 1
                                         : checked_bytes > routed_bytes;
        if (checked_bytes + routed_bytes > (std::uint64_t{8} << 20)) {
            checked_bytes /= 2;
            routed_bytes /= 2;
        }
        return field_names.empty() && unrouted_likely;
    }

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
                if (end - pos > max_line) {
                    record(NETFEAT_LINE_TOO_LONG, line_no,
                           "line longer than the limit of " + std::to_string(max_line) + " bytes");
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

    // Reads an export's rows into the protocol's columns; false when they
    // are not what the reader expects. simdjson's DOM parser, whose second
    // stage is picked for the processor at run time, reads the numbers.
    bool read_rows(int p, const char* text, std::size_t expected_rows,
                   const std::vector<std::string>* fixed) {
        ProtocolRows& rows = batch.p[p];
        const std::size_t len = std::strlen(text);
        if (out_copy.size() < len + simdjson::SIMDJSON_PADDING)
            out_copy.resize(len + simdjson::SIMDJSON_PADDING);
        std::memcpy(out_copy.data(), text, len);
        simdjson::dom::element root;
        simdjson::dom::array array;
        // The parser's capacity grows in powers of two: grown to each new
        // largest result, it would leave a hole in the heap every time.
        if (len > out_parser.capacity()) {
            std::size_t capacity = std::size_t{1} << 16;
            while (capacity < len)
                capacity *= 2;
            if (out_parser.allocate(capacity) != simdjson::SUCCESS)
                return false;
        }
        if (out_parser.parse(out_copy.data(), len, false).get(root) || root.get_array().get(array))
            return false;
        bool names_set = fixed != nullptr;
        if (fixed != nullptr)
            for (const auto& n : *fixed)
                rows.add_column(n, column_type(p, n));
        std::size_t count = 0;
        for (simdjson::dom::element row : array) {
            std::size_t c = 0;
            if (!row.is_null()) {
                simdjson::dom::object object;
                if (row.get_object().get(object))
                    return false;
                // The export gives every row of a batch the same members in
                // the same order: the names are read from the first row and
                // checked on the last; the rest are counted.
                const bool check = !names_set || count == 0 || count + 1 == expected_rows;
                for (simdjson::dom::key_value_pair member : object) {
                    if (!names_set) {
                        rows.add_column(std::string(member.key),
                                        column_type(p, std::string(member.key)));
                    } else if (c >= rows.columns.size() ||
                               (check && member.key != rows.columns[c].name)) {
                        return false;
                    }
                    Column& column = rows.columns[c];
                    simdjson::error_code e;
                    if (column.type == NETFEAT_U64) {
                        std::uint64_t x = 0;
                        e = member.value.get_uint64().get(x);
                        column.u.push_back(x);
                    } else if (column.type == NETFEAT_I64) {
                        std::int64_t x = 0;
                        e = member.value.get_int64().get(x);
                        column.i.push_back(x);
                    } else {
                        double x = 0;
                        e = member.value.get_double().get(x);
                        column.d.push_back(x);
                    }
                    if (e)
                        return false;
                    ++c;
                }
            }
            names_set = true;
            if (c != rows.columns.size())
                return false;
            ++count;
        }
        if (count != expected_rows)
            return false;
        rows.rows = count;
        return true;
    }

    // Calls the export on the staged events of protocol p; 0 done, 1 the
    // export refused them, -1 an error.
    int extract(int p) {
        ProtocolRows& rows = batch.p[p];
        const std::vector<std::string>* fixed =
            (p != NETFEAT_FLOW || has_columns[p]) ? &default_names[p] : nullptr;
        if ((fixed != nullptr || rows.spans.empty()) && !learn_names(p))
            return -1;
        rows.drop_columns();
        if (rows.spans.empty()) {
            for (const auto& n : default_names[p])
                rows.add_column(n, column_type(p, n));
            return 0;
        }
        rows.events += ']';
        Result out;
        const int status = call_export(p, rows.events.c_str(), rows.events.size(),
                                       has_columns[p] ? columns[p].c_str() : nullptr, &out.text);
        rows.events.pop_back();
        if (status == NETFEAT_NO_MEMORY)
            return fail(std::string(kExportNames[p]) + "() ran out of memory");
        if (status != NETFEAT_OK)
            return 1;
        rows.drop_columns();
        // Rows that do not line up with the events (an extractor that gives
        // an event no row) are sorted out event by event, like a failure.
        if (!read_rows(p, out.text, rows.spans.size(), fixed))
            return 1;
        return 0;
    }

    // Keeps the staged events marked in `kept`.
    void keep_events(int p, const std::vector<char>& kept) {
        ProtocolRows& rows = batch.p[p];
        std::string events(1, '[');
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::vector<std::uint32_t> inputs_kept;
        std::vector<std::uint64_t> lines_kept;
        for (std::size_t r = 0; r < rows.spans.size(); ++r) {
            if (!kept[r])
                continue;
            if (!spans.empty())
                events += ',';
            spans.emplace_back(events.size(), rows.spans[r].second);
            events.append(rows.events, rows.spans[r].first, rows.spans[r].second);
            inputs_kept.push_back(rows.row_inputs[r]);
            lines_kept.push_back(rows.row_lines[r]);
        }
        rows.events = std::move(events);
        rows.spans = std::move(spans);
        rows.row_inputs = std::move(inputs_kept);
        rows.row_lines = std::move(lines_kept);
        for (auto& f : rows.fields)
            f.keep(kept);
        if (keep_lines)
            rows.lines.keep(kept);
    }

    std::string_view staged(int p, std::size_t r) const {
        const ProtocolRows& rows = batch.p[p];
        return std::string_view(rows.events).substr(rows.spans[r].first, rows.spans[r].second);
    }

    // The export refused the batch: its lines are checked one by one, then
    // its events handed over one by one; what is refused gets a record and
    // the rest is extracted. Linear in the batch.
    int isolate(int p) {
        ProtocolRows& rows = batch.p[p];
        std::vector<char> kept(rows.spans.size(), 1);
        bool dropped = false;
        for (std::size_t r = 0; r < rows.spans.size(); ++r) {
            const std::string event(staged(p, r));
            const std::uint32_t saved = input_index;
            input_index = rows.row_inputs[r];
            if (!full_check(event, rows.row_lines[r])) {
                kept[r] = 0;
                dropped = true;
            }
            input_index = saved;
        }
        if (dropped) {
            keep_events(p, kept);
            const int status = extract(p);
            if (status <= 0)
                return status;
            kept.assign(rows.spans.size(), 1);
        }
        for (std::size_t r = 0; r < rows.spans.size(); ++r) {
            const std::string event = "[" + std::string(staged(p, r)) + "]";
            Result out;
            const int status =
                call_export(p, event.c_str(), event.size(),
                            has_columns[p] ? columns[p].c_str() : nullptr, &out.text);
            if (status == NETFEAT_OK && std::strcmp(out.text, "[]") != 0)
                continue;
            if (status == NETFEAT_NO_MEMORY)
                return fail(std::string(kExportNames[p]) + "() ran out of memory");
            kept[r] = 0;
            if (status == NETFEAT_OK) {
                batch.records.push_back(
                    Record{p == NETFEAT_DNS ? NETFEAT_NO_SECTION : NETFEAT_EVENT_REJECTED,
                           rows.row_inputs[r], rows.row_lines[r],
                           std::string(kExportNames[p]) + "() gave it no row"});
                continue;
            }
            std::string why;
            if (p == NETFEAT_FLOW)
                why = flow_rejection(staged(p, r));
            if (why.empty())
                why = std::string(kExportNames[p]) + "() rejected it (status " +
                      std::to_string(status) + ", no reason given)";
            batch.records.push_back(
                Record{NETFEAT_EVENT_REJECTED, rows.row_inputs[r], rows.row_lines[r], why});
        }
        keep_events(p, kept);
        const int status = extract(p);
        if (status == 1)
            return fail(std::string(kExportNames[p]) +
                        "() refused events it took one by one, or gave rows that do not line up");
        return status;
    }

    // The names of a protocol's columns, from one probe event (with the
    // column list where there is one): the columns of a batch without rows
    // of the protocol, and of every batch where they are fixed.
    bool probe_names(int p, const char* list, std::vector<std::string>& names) {
        Result out;
        const int status = call_export(p, kProbeEvent, std::strlen(kProbeEvent), list, &out.text);
        if (status != NETFEAT_OK) {
            error = std::string(kExportNames[p]) + "() refused the column list (status " +
                    std::to_string(status) + ")";
            return false;
        }
        try {
            const Json rows = Json::parse(out.text);
            names.clear();
            if (rows.is_array() && !rows.empty() && rows[0].is_object())
                for (const auto& member : rows[0].items())
                    names.push_back(member.key());
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        return true;
    }

    bool learn_names(int p) {
        if (names_known[p])
            return true;
        if (!has_columns[p] && !probe_names(p, nullptr, default_names[p]))
            return false;
        names_known[p] = true;
        return true;
    }

    int next(const netfeat_batch** out) {
        *out = nullptr;
        if (failed)
            return -1;
        started = true;
        batch.records.clear();
        batch.others.clear();
        batch.other_index.clear();
        batch.unrouted_types.clear();
        batch.lines_read = batch.bytes_covered = batch.record_bytes = 0;
        batch.events = 0;
        batch.keep_lines = keep_lines;
        for (auto& rows : batch.p)
            rows.clear(field_names.size());
        if (!fill())
            return stop();
        batch.p[NETFEAT_PROTOCOLS].rows = batch.unrouted_types.size();
        if (batch.lines_read == 0 && batch.records.empty() && !stream &&
            next_input >= inputs.size())
            return 0;
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
            if (!(protocols & (1u << p)))
                continue;
            int status = extract(p);
            if (status == 1)
                status = isolate(p);
            if (status < 0)
                return stop();
        }
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
            ProtocolRows& rows = batch.p[p];
            if (rows.rows == 0 || rows.rows != rows.spans.size())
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
        routed_bytes = checked_bytes = 0;
        started = failed = false;
        for (auto& rows : batch.p)
            rows.clear(field_names.size());
        batch.records.clear();
        batch.others.clear();
        batch.other_index.clear();
        batch.unrouted_types.clear();
        digests.clear();
        return 0;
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

// The rows of a protocol, or the kept events that were not routed.
const ProtocolRows* rows_of(const netfeat_batch* b, int p) {
    return b != nullptr && p >= 0 && p <= NETFEAT_UNROUTED ? &b->p[p] : nullptr;
}

// A column list the extractors take without failing: null, a text, an array
// of texts (or an object whose member values are texts). Checked here so
// that the library is never handed a list it would refuse on stderr.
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
int set_size(netfeat_reader* r, std::size_t n, std::size_t netfeat_reader::*setting,
             const char* too_small) {
    return guarded(r, [&] {
        if (!r->settable())
            return -1;
        if (n == 0)
            return r->fail(too_small);
        r->*setting = n;
        return 0;
    });
}

}  // namespace

int netfeat_reader_set_batch_events(netfeat_reader* r, size_t n) {
    return set_size(r, n, &netfeat_reader::batch_events, "the batch size must be at least 1 event");
}

int netfeat_reader_set_batch_bytes(netfeat_reader* r, size_t n) {
    return set_size(r, n, &netfeat_reader::batch_bytes, "the batch size must be at least 1 byte");
}

int netfeat_reader_set_max_line_bytes(netfeat_reader* r, size_t n) {
    return set_size(r, n, &netfeat_reader::max_line, "the line limit must be at least 1 byte");
}

int netfeat_reader_set_protocols(netfeat_reader* r, unsigned mask) {
    return guarded(r, [&] {
        if (!r->settable())
            return -1;
        if (mask & ~0xFu)
            return r->fail("unknown protocol bits in the mask");
        r->protocols = mask;
        return 0;
    });
}

int netfeat_reader_set_columns(netfeat_reader* r, int protocol, const char* column_list_json) {
    return guarded(r, [&] {
        if (!r->settable())
            return -1;
        if (!valid_protocol(protocol))
            return r->fail("unknown protocol " + std::to_string(protocol));
        if (column_list_json == nullptr) {
            r->has_columns[protocol] = false;
            r->columns[protocol].clear();
            r->names_known[protocol] = false;
            return 0;
        }
        const std::string problem = column_list_problem(column_list_json);
        if (!problem.empty())
            return r->fail(problem);
        std::vector<std::string> names;
        if (!r->probe_names(protocol, column_list_json, names))
            return -1;
        r->has_columns[protocol] = true;
        r->columns[protocol] = column_list_json;
        r->default_names[protocol] = std::move(names);
        r->names_known[protocol] = true;
        return 0;
    });
}

int netfeat_reader_set_fields(netfeat_reader* r, const char* field_list_json) {
    return guarded(r, [&] {
        if (!r->settable())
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
        r->field_names = std::move(names);
        return 0;
    });
}

namespace {

// An on/off setting, taken only before the first batch.
int set_flag(netfeat_reader* r, bool netfeat_reader::*flag, int on) {
    return guarded(r, [&] {
        if (!r->settable())
            return -1;
        r->*flag = on != 0;
        return 0;
    });
}

}  // namespace

int netfeat_reader_set_keep_lines(netfeat_reader* r, int keep) {
    return set_flag(r, &netfeat_reader::keep_lines, keep);
}

int netfeat_reader_set_keep_unrouted(netfeat_reader* r, int keep) {
    return set_flag(r, &netfeat_reader::keep_unrouted, keep);
}

int netfeat_reader_set_digest(netfeat_reader* r, int on) {
    return set_flag(r, &netfeat_reader::digest, on);
}

int netfeat_reader_add_file(netfeat_reader* r, const char* path, const char* name) {
    return guarded(r, [&] {
        if (!r->settable())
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
        if (!r->settable())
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
        if (!r->settable())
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
        if (!r->settable())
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

size_t netfeat_reader_inputs(const netfeat_reader* r) {
    return r == nullptr ? 0 : r->inputs.size();
}

const char* netfeat_reader_input_name(const netfeat_reader* r, size_t input) {
    return r == nullptr || input >= r->inputs.size() ? nullptr : r->inputs[input].name.c_str();
}

uint64_t netfeat_reader_bytes_read(const netfeat_reader* r) {
    if (r == nullptr)
        return 0;
    return r->raw_before + (r->stream ? r->stream->raw_consumed : 0);
}

int netfeat_reader_next(netfeat_reader* r, const netfeat_batch** batch) {
    if (batch == nullptr) {
        if (r != nullptr)
            r->error = "no place for the batch given";
        return -1;
    }
    *batch = nullptr;
    return guarded(r, [&] {
        const int status = r->next(batch);
        return status;
    });
}

int netfeat_reader_rewind(netfeat_reader* r) {
    return guarded(r, [&] { return r->rewind(); });
}

int netfeat_reader_input_digest(const netfeat_reader* r, size_t input, uint64_t* bytes,
                                uint32_t* crc) {
    if (r == nullptr || !r->digest || input >= r->digests.size() || !r->digests[input].complete)
        return -1;
    if (bytes != nullptr)
        *bytes = r->digests[input].bytes;
    if (crc != nullptr)
        *crc = static_cast<uint32_t>(r->digests[input].crc);
    return 0;
}

int netfeat_reader_library_usage(const netfeat_reader* r, double* cpu_seconds, uint64_t* calls,
                                 uint64_t* bytes) {
    if (r == nullptr)
        return -1;
    if (cpu_seconds != nullptr)
        *cpu_seconds = r->library_cpu;
    if (calls != nullptr)
        *calls = r->library_calls;
    if (bytes != nullptr)
        *bytes = r->library_bytes;
    return 0;
}

const char* netfeat_batch_unrouted_type(const netfeat_batch* b, size_t row) {
    if (b == nullptr || row >= b->unrouted_types.size())
        return nullptr;
    return b->others[b->unrouted_types[row]].first.c_str();
}

size_t netfeat_batch_rows(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr ? 0 : rows->rows;
}

size_t netfeat_batch_columns(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr ? 0 : rows->columns.size();
}

const char* netfeat_batch_column_name(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? nullptr
                                                             : rows->columns[column].name.c_str();
}

int netfeat_batch_column_type(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? -1 : rows->columns[column].type;
}

const void* netfeat_batch_column_data(const netfeat_batch* b, int protocol, size_t column) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || column >= rows->columns.size() ? nullptr
                                                             : rows->columns[column].data();
}

const uint32_t* netfeat_batch_row_inputs(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || rows->rows == 0 ? nullptr : rows->row_inputs.data();
}

const uint64_t* netfeat_batch_row_lines(const netfeat_batch* b, int protocol) {
    const ProtocolRows* rows = rows_of(b, protocol);
    return rows == nullptr || rows->rows == 0 ? nullptr : rows->row_lines.data();
}

const char* netfeat_batch_field(const netfeat_batch* b, int protocol, size_t field,
                                const uint64_t** offsets, const uint8_t** present) {
    const ProtocolRows* rows = rows_of(b, protocol);
    if (rows == nullptr || field >= rows->fields.size())
        return nullptr;
    const TextColumn& f = rows->fields[field];
    if (offsets != nullptr)
        *offsets = f.offsets.data();
    if (present != nullptr)
        *present = f.present.data();
    return f.text.c_str();
}

const char* netfeat_batch_lines(const netfeat_batch* b, int protocol, const uint64_t** offsets) {
    const ProtocolRows* rows = rows_of(b, protocol);
    if (rows == nullptr || (!b->keep_lines && protocol != NETFEAT_UNROUTED))
        return nullptr;
    if (offsets != nullptr)
        *offsets = rows->lines.offsets.data();
    return rows->lines.text.c_str();
}

const char* netfeat_batch_events(const netfeat_batch* b, int protocol, const uint64_t** offsets) {
    if (b == nullptr || !valid_protocol(protocol) || b->p[protocol].event_offsets.empty())
        return nullptr;
    if (offsets != nullptr)
        *offsets = b->p[protocol].event_offsets.data();
    return b->p[protocol].events.c_str();
}

size_t netfeat_batch_bad_lines(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->records.size();
}

int netfeat_batch_bad_line(const netfeat_batch* b, size_t i, int* kind, uint32_t* input,
                           uint64_t* line, const char** reason) {
    if (b == nullptr || i >= b->records.size())
        return -1;
    const Record& rec = b->records[i];
    if (kind != nullptr)
        *kind = rec.kind;
    if (input != nullptr)
        *input = rec.input;
    if (line != nullptr)
        *line = rec.line;
    if (reason != nullptr)
        *reason = rec.reason.c_str();
    return 0;
}

size_t netfeat_batch_other_types(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->others.size();
}

int netfeat_batch_other_type(const netfeat_batch* b, size_t i, const char** event_type,
                             uint64_t* count) {
    if (b == nullptr || i >= b->others.size())
        return -1;
    if (event_type != nullptr)
        *event_type = b->others[i].first.c_str();
    if (count != nullptr)
        *count = b->others[i].second;
    return 0;
}

uint64_t netfeat_batch_lines_read(const netfeat_batch* b) {
    return b == nullptr ? 0 : b->lines_read;
}

}  // extern "C"
