// Reading the logs through libnetfeat_reader: every line is checked there,
// events are routed by their "event_type", and the extractors' rows come
// back as typed columns. Here the reader's records become the command's
// FILE:LINE messages and counts, its progress becomes the progress bar,
// and a command that reads its input twice learns whether the second pass
// read the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "input.h"
#include "library.h"
#include "netfeat_reader.h"
#include "report.h"

namespace nfcli {

// What the run saw, for the final report and the exit status.
struct Counts {
    std::uint64_t lines = 0;
    std::uint64_t bad_lines = 0;      // reported and skipped (too long and unreadable ones too)
    std::uint64_t failed_events = 0;  // rejected by the library, reported and skipped
    std::uint64_t taken = 0;          // rows and kept events handed to the command
    std::uint64_t ignored = 0;        // valid events of other types
    std::uint64_t dns_without_object = 0;
    std::uint64_t failed_calls = 0;  // of the failed events, those of the command's own calls
    // Of the context set: events behind the lateness (still given rows) and
    // events without a readable time or source (rows of zeros).
    std::uint64_t late_events = 0;
    std::uint64_t untimed_events = 0;

    // A dns event without a "dns" object gets no feature row: where a
    // command needs rows (extract -p dns, tag -p dns, run) it is skipped
    // like an event the library rejects.
    std::uint64_t skipped() const { return bad_lines + failed_events + dns_without_object; }
};

struct ReadOptions {
    std::size_t batch_size = 10000;
    std::size_t batch_bytes = std::size_t{64} << 20;
    std::size_t max_line = std::size_t{16} << 20;
    bool strict = false;
    bool report = true;      // report what is skipped (a second pass meets it silently)
    unsigned protocols = 0;  // 1 << Proto: the extractors to call
    // Column list texts (JSON arrays) of the protocols that have one.
    std::array<const std::string*, kProtocols> columns{};
    bool keep_lines = false;     // the line text of every row
    bool keep_events = false;    // the rows' events, as one JSON array per protocol (event_of)
    bool keep_unrouted = false;  // and the events that are not routed, with their texts
    std::vector<std::string> fields;
    bool digest = false;  // one of two passes: keep what shows that both read the same
    std::string label;    // for the progress bar
    // The feature sets (a mask of 1 << NETFEAT_SET_...; 0: the reader's
    // default, spec alone) and the context set's windows and lateness
    // (no windows: the reader's defaults).
    unsigned feature_sets = 0;
    std::vector<std::uint32_t> windows;
    std::uint32_t lateness = 120;
};

// The place of a line in the input, for sorting messages.
inline std::uint64_t line_order(std::size_t input, std::uint64_t line) {
    return static_cast<std::uint64_t>(input) << 40 | line;
}

// Writes value `row` of a column's `data` (of NETFEAT_U64/I64/F64 `type`)
// at `p`, exactly as the library writes the number in its JSON rows, and
// returns its end. At most kValueRoom bytes.
constexpr std::size_t kValueRoom = 32;
char* write_value(char* p, const void* data, int type, std::size_t row);

// Text of column `c` of row `row` of a protocol's rows, as write_value.
void append_value(std::string& out, const netfeat_batch& batch, int protocol, std::size_t c,
                  std::size_t row);

// The value as a double, for a detector.
double value_of(const netfeat_batch& batch, int protocol, std::size_t c, std::size_t row);

// Text of field `f` of row `row` (empty when absent), and whether it is there.
std::string_view field_of(const netfeat_batch& batch, int protocol, std::size_t f, std::size_t row,
                          bool* present = nullptr);
// The name of column `c` of the protocol's rows, NUL bytes and all.
std::string_view column_name(const netfeat_batch& batch, int protocol, std::size_t c);
// The line text of a row (kept lines only).
std::string_view line_of(const netfeat_batch& batch, int protocol, std::size_t row);
// The event of a row of a protocol, as its extractor was handed it (kept
// events only).
std::string_view event_of(const netfeat_batch& batch, int protocol, std::size_t row);

// One pass over every input. Inputs are handed to the reader by their
// descriptors, so that both passes of a two-pass command read the same
// files even when their names are given to others in between.
class Pass {
  public:
    Pass(InputSet& inputs, Reporter& reporter, Library& lib, ReadOptions options);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // Reads every input, handing each batch to `on_batch` after its records
    // were reported. Messages `on_batch` gives through at_line() come out in
    // input order with the batch's own. Throws StrictStop under --strict at
    // the first line or event skipped, Fatal when the reader fails.
    void run(const std::function<void(const netfeat_batch&)>& on_batch);

    // After a second pass over the same inputs: throws Fatal naming the
    // first input whose bytes differ from what `first` read.
    void check_same_as(const Pass& first) const;

    Counts& counts() { return counts_; }
    std::string where(std::uint32_t input, std::uint64_t line) const;
    // A message about one line of the input, in input order with the rest.
    void at_line(std::uint32_t input, std::uint64_t line, const std::string& text);

    // Reports an event the library rejected (outside the reader: tagging,
    // the summary) and counts it; throws StrictStop under --strict.
    void event_failed(std::uint32_t input, std::uint64_t line, const std::string& reason);

  private:
    void report_records(const netfeat_batch& batch);
    void skip(std::uint64_t* counter, std::uint32_t input, std::uint64_t line, bool located,
              const std::string& what, const std::string& reason);

    InputSet& inputs_;
    Reporter& reporter_;
    Library& lib_;
    ReadOptions options_;
    Counts counts_;
    netfeat_reader* reader_ = nullptr;
    struct Digest {
        std::uint64_t bytes = 0;
        std::uint32_t crc = 0;
        bool known = false;
    };
    std::vector<Digest> digests_;
};

// The texts of one library call, and the call that drops what fails.
struct CallTexts {
    std::string first;
    const char* first_ref = nullptr;  // instead of `first`: a text kept elsewhere
    std::string second;
    bool has_second = false;
};

// The texts of a tag_anomalies_json call over `items`: the JSON array of
// their events and the JSON array of their labels. `whole`, when given, is
// the array of all `count` items, used as it is when `items` are all.
void tag_texts(const std::vector<std::size_t>& items,
               const std::function<std::string_view(std::size_t)>& event,
               const std::function<std::string_view(std::size_t)>& label, CallTexts& t,
               const char* whole = nullptr, std::size_t count = 0);

// Calls `fn` on the items `which`, whose texts `texts` writes into the
// (cleared) texts it is given. When the call fails with status 1, each
// item is handed over alone: those that fail are reported through
// `on_failure` with the library's reason and dropped from `which`, and the
// call is made again on the rest. Each item goes to the library a few
// times at most. Returns the successful result, or one with status -1 when
// no item is left. Other failures throw Fatal.
Result call_dropping_failures(
    Library& lib, Export fn, std::vector<std::size_t>& which,
    const std::function<void(const std::vector<std::size_t>&, CallTexts&)>& texts,
    const std::function<void(std::size_t, const std::string&)>& on_failure);

// The column list file: a JSON array of one or more column names. Names
// listed twice count once. Throws Fatal naming the file and the fault.
std::vector<std::string> read_column_file(const std::string& path);

// The protocol's own columns, as the library names them.
std::vector<std::string> own_columns(Proto p);

// Element texts of a compact JSON array as the library writes it.
void split_array(std::string_view array, std::vector<std::string_view>& elements);

}  // namespace nfcli
