// The log reader: the options (options.h), frozen while a pass runs; the
// reader, which walks a batch down the stages, each handing the next plain
// values: the source (source.h, event_array.h: inputs to decoded bytes),
// the lines (lines.h: a padded buffer handed out as spans of complete
// lines), the route (route.h: each line's kind, text, facts and full
// check), the features (features.h: one protocol's events to columns;
// context_set.h: the context windows over all events) and the batch
// (batch.h: plain data, with its C accessors); and the C functions of the
// reader, a thin layer over both. The reader numbers lines and decides what
// each step gives the batch; the batch keeps its own rules of filling.
#include "netfeat_reader.h"

#include <simdjson.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netfeat.h"
#include "reader/batch.h"
#include "reader/context_set.h"
#include "reader/event_array.h"
#include "reader/features.h"
#include "reader/lines.h"
#include "reader/options.h"
#include "reader/route.h"
#include "reader/source.h"

using nfreader::ContextSet;
using nfreader::Facts;
using nfreader::InputPlan;
using nfreader::InputStream;
using nfreader::Options;
using nfreader::RoutedLine;
using nfreader::Router;

namespace {

using Json = nlohmann::json;
constexpr const char* kExportNames[NETFEAT_PROTOCOLS] = {
    "extract_flow_features_json", "extract_http_features_json", "extract_dns_features_json",
    "extract_tls_features_json"};

constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

namespace nfreader {

// The reading of the inputs, batch by batch, with the options frozen: it
// holds them by const reference, and the C setters reach them only while
// no pass runs (see netfeat_reader::settings).
class Reader {
  public:
    Reader(const Options& options, const std::vector<InputPlan>& plans, std::string& message)
        : opt(options), inputs(plans), error(message) {
        if (!router.ready()) {
            failed = true;  // no memory: every call then fails
            error = "out of memory";
        }
    }

    // Whether a pass runs: from the first batch to the rewind.
    bool started() const { return started_; }

    std::uint64_t late_events() const { return context ? context->late_events() : 0; }
    std::uint64_t untimed_events() const { return context ? context->untimed_events() : 0; }
    // Raw bytes consumed from the inputs in this pass.
    std::uint64_t bytes_read() const { return raw_before + (stream ? stream->raw_consumed : 0); }

    // Per input, once read to its end in this pass: raw bytes and CRC-32.
    struct Digest {
        bool complete = false;
        std::uint64_t bytes = 0;
        unsigned long crc = 0;
    };
    // The digest of an input read through in this pass, else null.
    const Digest* digest(std::size_t input) const {
        return input < digests.size() && digests[input].complete ? &digests[input] : nullptr;
    }

    // What went to the core's tables since the reader was made: CPU seconds
    // of the calling thread writing their columns, the batches of one
    // protocol's events, and the bytes of event text.
    struct Usage {
        double cpu = 0;
        std::uint64_t calls = 0;
        std::uint64_t bytes = 0;
    };
    const Usage& usage() const { return usage_; }

  private:
    Usage usage_;
    const Options& opt;
    const std::vector<InputPlan>& inputs;

    // The context set's windows over the pass, with the context set on.
    std::unique_ptr<ContextSet> context;
    // For the content set of events without their line's parse.
    simdjson::dom::parser content_parser;

    std::vector<Digest> digests;

    std::string& error;  // the message of the reader's last error
    bool started_ = false;
    bool failed = false;

    // The input being read.
    std::size_t next_input = 0;
    std::unique_ptr<InputStream> stream;
    std::uint32_t input_index = 0;
    int route_to = -1;  // the input's own protocol (an event list), else -1
    std::uint64_t line_no = 1;
    std::uint64_t raw_before = 0;  // raw bytes of the inputs already closed
    nfreader::LineBuffer lines;    // the input's decoded bytes, as lines

    // The routing stage, and the step it hands the reader.
    Router router;
    RoutedLine step;

    netfeat_batch batch;
    std::unique_ptr<nfreader::ProtocolFeatures> features[NETFEAT_PROTOCOLS];

    int fail(std::string message) {
        error = std::move(message);
        return -1;
    }

    bool full() const { return batch.full(opt.batch_events, opt.batch_bytes); }

    void record(int kind, std::uint64_t line, std::string reason) {
        batch.record(kind, input_index, line, std::move(reason));
    }

    static double thread_cpu() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }

    // --- lines to the batch -------------------------------------------------

    // One step of the routing stage: recorded, counted or handed to its
    // protocol's features, and its lines counted to the batch.
    void take(RoutedLine& step) {
        switch (step.kind) {
            case RoutedLine::Kind::event:
                take_event(step);
                break;
            case RoutedLine::Kind::too_long:
                record(NETFEAT_LINE_TOO_LONG, line_no, std::move(step.reason));
                break;
            case RoutedLine::Kind::bad:
                record(NETFEAT_BAD_LINE, line_no, std::move(step.reason));
                break;
            case RoutedLine::Kind::blank:
                break;
        }
        line_no += step.lines;
        batch.cover(step.lines, step.bytes);
    }

    // An event line: routed by its facts to its protocol's features, or
    // counted by type. One whose full check failed is a bad line (still an
    // event of the batch where its type is routed).
    void take_event(RoutedLine& step) {
        const std::string_view event = step.event;
        const Facts& facts = *step.facts;
        const std::uint64_t line = line_no;
        int p = route_to >= 0 ? route_to : facts.protocol();
        if (p >= 0 && !opt.extracts(p))
            p = -1;
        const simdjson::dom::element* doc =
            step.check == RoutedLine::Check::object ? &step.doc : nullptr;
        if (p < 0) {
            if (step.check == RoutedLine::Check::bad) {
                record(NETFEAT_BAD_LINE, line, std::move(step.reason));
                return;
            }
            if (context)
                context->add(event, doc);
            const std::size_t type = batch.count_other(facts.has_type ? std::string_view(facts.type)
                                                                      : std::string_view());
            if (opt.keep_unrouted)
                batch.keep_unrouted(input_index, line, event, facts.field_text, facts.field_present,
                                    type);
            return;
        }
        batch.count_event();
        if (step.check == RoutedLine::Check::bad) {
            record(NETFEAT_BAD_LINE, line, std::move(step.reason));
            return;
        }
        nfreader::ProtocolFeatures& table = features_of(p);
        usage_.bytes += event.size();
        std::string reason;
        // The one parse of the line that the table reads from: the check's.
        const netfeat::Verdict verdict = table.add(doc, event, reason);
        // The context set reads every valid event, whatever its verdict.
        const std::vector<netfeat::features::Cell>* context_row =
            context ? &context->add(event, doc) : nullptr;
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
        if (context_row != nullptr)
            table.add_context(*context_row);
        if (opt.content_on()) {
            simdjson::dom::element own;
            table.add_content(nfreader::own_document(event, doc, content_parser, own));
        }
        batch.add_row(p, input_index, line, event, facts.field_text, facts.field_present,
                      opt.keep_events);
    }

    // --- reading -----------------------------------------------------------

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
        // A small memory input needs no more room than its size.
        lines.start(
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

    // Fills the batch from the inputs; false on an error that stops the reader.
    bool fill() {
        while (!full()) {
            if (!stream) {
                if (next_input >= inputs.size())
                    return true;
                if (!open_next())
                    return false;
            }
            using Span = nfreader::LineBuffer::Span;
            const Span span = lines.next(*stream, opt.max_line);
            switch (span.kind) {
                case Span::Kind::lines: {
                    router.start(span.begin, span.end, lines.padded_end(), route_to >= 0);
                    const char* done = span.begin;
                    while (!full() && router.next(step)) {
                        take(step);
                        done = step.next;
                    }
                    lines.consumed(done);
                    break;
                }
                case Span::Kind::too_long:
                    record(
                        NETFEAT_LINE_TOO_LONG, line_no,
                        "line longer than the limit of " + std::to_string(opt.max_line) + " bytes");
                    batch.cover(0, span.bytes);
                    break;
                case Span::Kind::skipped:
                    batch.cover(span.line_ended ? 1 : 0, span.bytes);
                    if (span.line_ended)
                        ++line_no;
                    if (span.input_ended)
                        close_input();
                    break;
                case Span::Kind::end:
                    close_input();
                    break;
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
        const double before = thread_cpu();
        const bool handed = table.handed() > 0;
        batch.p[p].rows = table.columns(opt.column_list(p), opt.feature_sets,
                                        context ? &context->windows() : nullptr, batch.p[p]);
        usage_.cpu += thread_cpu() - before;
        if (handed)
            ++usage_.calls;
    }

  public:
    // The next batch: 1 (and *out), 0 at the end, -1 on an error that stops
    // the reader.
    int next(const netfeat_batch** out) {
        *out = nullptr;
        if (failed)
            return -1;
        if (!started_) {
            router.begin_pass(opt.field_names, opt.max_line);
            if (opt.context_on())
                context = std::make_unique<ContextSet>(opt.context);
        }
        started_ = true;
        batch.begin(opt.field_names.size(), opt.keep_lines);
        for (auto& f : features)
            if (f)
                f->clear();
        if (!fill()) {
            failed = true;
            return -1;
        }
        if (batch.lines_read == 0 && batch.records.empty() && !stream &&
            next_input >= inputs.size())
            return 0;
        for (int p = 0; p < NETFEAT_PROTOCOLS; ++p)
            if (opt.extracts(p))
                write_columns(p);
        batch.finish(opt.keep_events);
        *out = &batch;
        return 1;
    }

    // Back to the first input, for a new pass; -1 when a descriptor cannot
    // seek back.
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
        lines.start(0);
        started_ = failed = false;
        batch.begin(opt.field_names.size(), opt.keep_lines);
        for (auto& f : features)
            if (f)
                f->clear();
        digests.clear();
        context.reset();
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
    return r == nullptr ? 0 : r->reader.late_events();
}

uint64_t netfeat_reader_untimed_events(const netfeat_reader* r) {
    return r == nullptr ? 0 : r->reader.untimed_events();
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
    return r->reader.bytes_read();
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
    const nfreader::Reader::Digest* d =
        r == nullptr || !r->options.digest ? nullptr : r->reader.digest(input);
    if (d == nullptr)
        return -1;
    if (bytes != nullptr)
        *bytes = d->bytes;
    if (crc != nullptr)
        *crc = static_cast<uint32_t>(d->crc);
    return 0;
}

int netfeat_reader_library_usage(const netfeat_reader* r, double* cpu_seconds, uint64_t* calls,
                                 uint64_t* bytes) {
    if (r == nullptr)
        return -1;
    if (cpu_seconds != nullptr)
        *cpu_seconds = r->reader.usage().cpu;
    if (calls != nullptr)
        *calls = r->reader.usage().calls;
    if (bytes != nullptr)
        *bytes = r->reader.usage().bytes;
    return 0;
}

}  // extern "C"
