// Shared by 'netfeat summary' and 'netfeat run': the library's batch summary
// added up over batches, and a small aligned text table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "library.h"

namespace nfcli {

struct SummaryTotals {
    std::array<std::uint64_t, kProtocols> events{};
    std::array<std::uint64_t, kProtocols> anomalies{};
};

// An event of a protocol, as its text.
struct ProtocolEvent {
    Proto proto;
    std::string_view text;
};

// Summarises the events `which` of `events` with extract_meta_features_json
// (events the library rejects are reported through `on_failure` and
// dropped from `which`) and adds the row to `totals`.
void summarise(Library& lib, const std::vector<ProtocolEvent>& events,
               std::vector<std::size_t>& which,
               const std::function<void(std::size_t, const std::string&)>& on_failure,
               SummaryTotals& totals);

void add_summary_row(const Result& r, SummaryTotals& totals);

// "1.25%".
std::string percent(std::uint64_t part, std::uint64_t whole);

// Left-aligned first column, right-aligned others.
class Table {
  public:
    // `align` holds 'l' or 'r' per column; by default the first column is
    // left-aligned and the others right-aligned.
    explicit Table(std::vector<std::string> header, std::string align = "")
        : align_(std::move(align)) {
        rows_.push_back(std::move(header));
    }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string text(const std::string& indent = "") const;

  private:
    std::string align_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace nfcli
