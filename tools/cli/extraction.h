// Feature extraction over batches: the column list of a protocol, and the
// extractor call that reports and skips the events the library rejects.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "common.h"
#include "library.h"
#include "report.h"

namespace nfcli {

Export extractor_for(Proto p);

// The columns the library gives a protocol's rows: the fixed ones, and for
// flow one indicator per state and reason text given. Sorted as the
// library sorts row members.
std::vector<std::string> library_columns(Library& lib, Proto p, const std::set<std::string>& states,
                                         const std::set<std::string>& reasons);

// A column list file: a JSON array of one or more column names. Names
// listed twice count once. Throws Fatal naming the file and the fault.
std::vector<std::string> read_column_file(const std::string& path);

// The texts handed to the library for a subset of a batch's events: built
// for the call, or kept elsewhere (a whole batch slot, a column list).
struct CallTexts {
    std::string first;
    const char* first_ref = nullptr;
    std::optional<std::string> second;
    const char* second_ref = nullptr;

    const char* first_text() const { return first_ref != nullptr ? first_ref : first.c_str(); }
    const char* second_text() const {
        return second_ref != nullptr ? second_ref : second ? second->c_str() : nullptr;
    }
};

// Calls `fn` on the events `which` of a batch. When the call fails with
// status 1, every line that is no valid JSON and every event that fails on
// its own is found and handed to `on_failure` (in batch order) with the
// library's reason, dropped from `which`, and the call is made again on
// the rest. Other failures throw Fatal.
// Returns the successful result (status 0), or one with status -1 when no
// event is left.
Result call_skipping_failures(
    Library& lib, Export fn, const Batch& batch,
    const std::function<CallTexts(const std::vector<std::size_t>&)>& texts,
    std::vector<std::size_t>& which,
    const std::function<void(std::size_t, const std::string&)>& on_failure);

// Extracts the rows of `which` (events of one protocol) with the given
// column list text (or none): row i of `rows` belongs to event which[i]
// afterwards (`rows` points into the returned result). Names already in
// `rows` are checked, otherwise learnt from the first row.
Result extract_rows(Library& lib, Proto p, const Batch& batch, std::vector<std::size_t>& which,
                    const std::string* columns, RowTable& rows,
                    const std::function<void(std::size_t, const std::string&)>& on_failure);

// The texts of a call over the events `which` of a batch: the slot itself
// when `which` is a whole slot, otherwise a new array.
CallTexts event_array(const Batch& batch, const std::vector<std::size_t>& which);

}  // namespace nfcli
