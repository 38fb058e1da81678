/*
 * Runs the library's JSON extractors over batches of events and finds the column names their rows
 * have. extract_rows() picks the export, and call_skipping_failures() calls it, drops the events
 * that make it fail and calls again until the rest succeeds. The list `which` ties them together:
 * it goes in as the events wanted and comes out as those kept, so that row k belongs to event
 * which[k]. event_array() builds the JSON text for each of these calls. Column names come either
 * from probing the library with made-up events or from a file.
 */
#include "extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace nfcli {

using Json = nlohmann::json;

Export extractor_for(Proto p) {
    switch (p) {
        case Proto::flow:
            return extract_flow_features_json;
        case Proto::http:
            return extract_http_features_json;
        case Proto::dns:
            return extract_dns_features_json;
        case Proto::tls:
            return extract_tls_features_json;
        case Proto::other:
            break;
    }
    throw Fatal("no extractor for this event type");
}

std::vector<std::string> library_columns(Library& lib, Proto p, const std::set<std::string>& states,
                                         const std::set<std::string>& reasons) {
    // One made-up event per category (or one empty event) is all the
    // library needs to name every column.
    Json probe = Json::array();
    // The state "new" and the reason "timeout" give two events, {"flow":{"state":"new"}} and
    // {"flow":{"reason":"timeout"}}. With both sets empty the single empty event below is used.
    if (p == Proto::flow) {
        for (const std::string& s : states)
            probe.push_back({{"flow", {{"state", s}}}});
        for (const std::string& r : reasons)
            probe.push_back({{"flow", {{"reason", r}}}});
    }
    // A dns event without a "dns" object gets no row, and with no row there would be no names to
    // read, hence the empty object.
    if (probe.empty())
        probe.push_back(p == Proto::dns ? Json{{"dns", Json::object()}} : Json::object());
    const Export fn = extractor_for(p);
    const Result r = lib.call(fn, probe.dump().c_str(), nullptr);
    if (r.status != 0)
        library_gave_up(fn, r);
    const Json rows = Json::parse(r.text());
    std::vector<std::string> columns;
    // The names are taken from the first row alone, which relies on the library giving the rows of
    // one call the same columns.
    if (rows.is_array() && !rows.empty() && rows[0].is_object())
        for (const auto& member : rows[0].items())
            columns.push_back(member.key());
    if (columns.empty())
        throw Fatal(std::string(export_name(fn)) + "() named no columns");
    return columns;
}

std::vector<std::string> read_column_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Fatal("cannot open column file " + path + ": " + std::strerror(errno));
    // Closes the file on every way out, including the throws below.
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    // Opening a directory for reading succeeds and the read would fail later; this gives a clearer
    // message.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        throw Fatal("cannot read column file " + path + ": it is a directory");
    std::ostringstream text;
    char buf[1 << 16];
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Fatal("cannot read column file " + path + ": " + std::strerror(errno));
        total += static_cast<std::uint64_t>(n);
        // Counted while reading instead of taken from the file's size, so the limit also holds for
        // a pipe, whose size is not known beforehand.
        if (total > (std::uint64_t{64} << 20))
            throw Fatal("bad column file " + path + ": larger than 64 MiB");
        text.write(buf, n);
    }
    Json doc;
    try {
        doc = Json::parse(text.str());
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // The JSON library puts its own error tag in square brackets before the message; the text
        // after it is what gets shown.
        const std::size_t b = what.find("] ");
        throw Fatal("bad column file " + path + ": " +
                    printable(b == std::string::npos ? what : what.substr(b + 2)));
    }
    if (!doc.is_array())
        throw Fatal("bad column file " + path + ": expected a JSON array of column names");
    std::vector<std::string> columns;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        if (!doc[i].is_string())
            throw Fatal("bad column file " + path + ": element " + std::to_string(i + 1) +
                        " is not a text");
        const std::string& name = doc[i].get_ref<const std::string&>();
        // A repeated name keeps its first place: b, a, b gives b, a. RowWriter relies on names
        // being unique.
        if (seen.insert(name).second)
            columns.push_back(name);
    }
    if (columns.empty())
        throw Fatal("bad column file " + path + ": the list names no column");
    return columns;
}

Result call_skipping_failures(
    Library& lib, Export fn, const Batch& batch,
    const std::function<CallTexts(const std::vector<std::size_t>&)>& texts,
    std::vector<std::size_t>& which,
    const std::function<void(std::size_t, const std::string&)>& on_failure) {
    auto call = [&](const std::vector<std::size_t>& events) {
        const CallTexts t = texts(events);
        Result r = lib.call(fn, t.first_text(), t.second_text());
        // Status 1 means that events in the call were rejected and is dealt with below; any other
        // failure is not about single events and leaving some out would not help.
        if (r.status != 0 && r.status != 1)
            library_gave_up(fn, r);
        return r;
    };
    // The events of `events` (positions in it) that fail on their own.
    auto isolate = [&](const std::vector<std::size_t>& events) {
        // The search works with positions from 0, which are turned into batch indexes for the
        // call. The positions it returns count in `events`, not in the batch.
        return isolate_failures(events.size(), [&](const std::vector<std::size_t>& subset) {
            std::vector<std::size_t> part;
            part.reserve(subset.size());
            for (std::size_t k : subset)
                part.push_back(events[k]);
            return call(part);
        });
    };
    if (which.empty())
        return Result{};
    // A failed call over a whole batch costs the library far more than a
    // successful one (it goes through its slower exact path), so once a
    // batch has held rejected events, the next batches of the same call go
    // straight to the walk that finds them, until one comes out clean.
    static std::vector<Export> walking;
    // The list is static, so what one batch showed carries over to the next batch using the same
    // export. It has no lock.
    bool walk_first = std::find(walking.begin(), walking.end(), fn) != walking.end();
    bool any_failure = false;
    auto remember = [&] {
        const auto mark = std::find(walking.begin(), walking.end(), fn);
        if (any_failure && mark == walking.end())
            walking.push_back(fn);
        else if (!any_failure && mark != walking.end())
            walking.erase(mark);
    };
    Result r;
    if (walk_first)
        r.status = 1;  // as if the whole batch had failed
    else
        r = call(which);
    // Each round either drops at least one event or, after a walk that found none, makes the plain
    // call that was put off, so the loop ends.
    while (r.status == 1) {
        const std::vector<std::size_t> current = which;
        // Lines that are no valid JSON go first, found by the full check
        // (without it a batch with many of them would be halved many
        // times); the events the library rejects among the rest after.
        std::vector<Failure> failures;
        // `rest` holds batch indexes and `rest_at` their positions in `current`. If the second of
        // events 4, 7, 9 is bad JSON, they are 4, 9 and 0, 2, so a rejection at position 1 of
        // `rest` is position 2 of `current`.
        std::vector<std::size_t> rest, rest_at;
        LineFacts facts;
        std::string error;
        for (std::size_t k = 0; k < current.size(); ++k) {
            const Event& e = batch.events[current[k]];
            if (check_line(batch.raw(e), facts, error)) {
                rest.push_back(current[k]);
                rest_at.push_back(k);
            } else {
                failures.push_back({k, std::string()});
            }
        }
        bool rest_done = false;
        if (failures.empty()) {
            failures = isolate(current);
            // After walk_first no call over the whole batch has failed yet, so finding nothing
            // just means the batch is clean.
            if (failures.empty() && !walk_first)
                library_gave_up(fn, r);  // fails as a whole, never for one event alone
        } else if (!rest.empty()) {
            if (walk_first)
                r.status = 1;
            else
                r = call(rest);
            // The call over `rest` succeeded and `which` is about to become the same list, so its
            // result is kept and no second call is made.
            rest_done = r.status == 0;
            if (r.status == 1) {
                const std::vector<Failure> rejected = isolate(rest);
                if (rejected.empty() && !walk_first)
                    library_gave_up(fn, r);
                for (const Failure& f : rejected)
                    failures.push_back({rest_at[f.index], f.message});
            }
        }
        walk_first = false;
        any_failure = any_failure || !failures.empty();
        // Bad lines and rejected events were gathered separately; sorting brings the reports back
        // to the order of the batch.
        std::sort(failures.begin(), failures.end(),
                  [](const Failure& a, const Failure& b) { return a.index < b.index; });
        std::vector<bool> drop(current.size(), false);
        for (const Failure& f : failures) {
            drop[f.index] = true;
            on_failure(current[f.index], failure_reason(fn, f.message));
        }
        which.clear();
        for (std::size_t k = 0; k < current.size(); ++k)
            if (!drop[k])
                which.push_back(current[k]);
        // With no event left the library is not called on an empty array, but the export is still
        // remembered as one that had failures.
        if (which.empty()) {
            remember();
            return Result{};
        }
        if (!rest_done)
            r = call(which);
    }
    remember();
    return r;
}

CallTexts event_array(const Batch& batch, const std::vector<std::size_t>& which) {
    CallTexts t;
    if (batch.whole_slot(which)) {
        // The batch's own text is passed without a copy, so the batch has to outlive the returned
        // texts.
        t.first_ref = batch.slot_text(batch.events[which[0]].slot).c_str();
    } else {
        // Two bytes for the brackets and one per event for a comma: three events of 10 bytes
        // reserve 35, one more than needed.
        std::size_t size = 2;
        for (std::size_t i : which)
            size += batch.events[i].length + 1;
        t.first.reserve(size);
        append_array(t.first, batch, which);
    }
    return t;
}

Result extract_rows(Library& lib, Proto p, const Batch& batch, std::vector<std::size_t>& which,
                    const std::string* columns, RowTable& rows,
                    const std::function<void(std::size_t, const std::string&)>& on_failure) {
    const Export fn = extractor_for(p);
    Result r = call_skipping_failures(
        lib, fn, batch,
        [&](const std::vector<std::size_t>& events) {
            CallTexts t = event_array(batch, events);
            if (columns != nullptr)
                t.second_ref = columns->c_str();
            return t;
        },
        which, on_failure);
    // Cleared before the status is looked at, so a call without a result does not leave the rows
    // of an earlier batch behind.
    rows.text.clear();
    rows.values.clear();
    if (r.status != 0)
        return r;
    rows.read(r.text());
    // Rows are matched to events by position alone; one missing or extra row would shift the
    // following ones onto the wrong events.
    if (rows.rows() != which.size())
        throw Fatal(std::string(export_name(fn)) + "() returned " + std::to_string(rows.rows()) +
                    " rows for " + std::to_string(which.size()) + " events");
    return r;
}

}  // namespace nfcli
