// Helpers of the reader's tests: run a reader to the end and keep what every
// batch said, as plain values.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "netfeat_reader.h"

namespace reader_test {

// Runs a configured reader until it stops and copies what each batch holds into plain vectors and
// strings, so tests can compare values after the reader is gone. run_reader drives the loop,
// take_batch turns one batch of the C interface into a Batch, and ReadRun joins or sums the
// batches, which makes results comparable between batch sizes. read_text sets up a reader over one
// text for run_reader, and gzip builds compressed input. The helpers return values, so they check
// with EXPECT, which records a failure and goes on.
struct Rec {
    int kind;
    std::uint32_t input;
    std::uint64_t line;
    std::string reason;
};

// One protocol's rows of one batch.
struct Rows {
    std::vector<std::string> names;
    std::vector<int> types;
    // u, i and d have one slot per column, but only the slot matching types[c] is filled: for a
    // NETFEAT_F64 column c, d[c] has the values while u[c] and i[c] stay empty.
    std::vector<std::vector<std::uint64_t>> u;  // per column, by type
    std::vector<std::vector<std::int64_t>> i;
    std::vector<std::vector<double>> d;
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint64_t> lines;
    // The marker tells a missing field from one whose text is empty.
    std::vector<std::vector<std::string>> fields;  // per field, per row ("<absent>" when absent)
    std::vector<std::string> texts;                // kept line texts
    std::size_t rows = 0;
};

struct Batch {
    Rows p[NETFEAT_PROTOCOLS];
    std::vector<Rec> records;
    // One type can turn up in several batches, so its full count is the sum that ReadRun::others
    // makes.
    std::vector<std::pair<std::string, std::uint64_t>> others;
    std::uint64_t lines_read = 0;
};

struct ReadRun {
    std::vector<Batch> batches;
    // Never 1 after run_reader, whose loop runs on while it is 1: 0 means the end was reached, -1
    // an error.
    int status = 0;  // of the last netfeat_reader_next
    std::string error;

    // Keeps the order in which the reader gave the records; nothing is sorted here, so tests can
    // check that order.
    std::vector<Rec> records() const {
        std::vector<Rec> all;
        for (const auto& b : batches)
            all.insert(all.end(), b.records.begin(), b.records.end());
        return all;
    }
    // Line numbers of one protocol's rows, joined over the batches so that the place of a batch
    // cut doesn't show. p indexes Batch::p and must be below NETFEAT_PROTOCOLS.
    std::vector<std::uint64_t> lines(int p) const {
        std::vector<std::uint64_t> all;
        for (const auto& b : batches)
            all.insert(all.end(), b.p[p].lines.begin(), b.p[p].lines.end());
        return all;
    }
    std::uint64_t lines_read() const {
        std::uint64_t n = 0;
        for (const auto& b : batches)
            n += b.lines_read;
        return n;
    }
    // Compares whole strings, NUL bytes included, and gives 0 for a type that was never counted.
    std::uint64_t others(const std::string& type) const {
        std::uint64_t n = 0;
        for (const auto& b : batches)
            for (const auto& o : b.others)
                if (o.first == type)
                    n += o.second;
        return n;
    }
};

// `fields` must be the number of text fields set on the reader, as that many are fetched by index;
// `kept_lines` says whether line texts are expected.
inline Batch take_batch(const netfeat_batch* b, std::size_t fields, bool kept_lines) {
    Batch out;
    for (int p = 0; p < NETFEAT_PROTOCOLS; ++p) {
        Rows& rows = out.p[p];
        rows.rows = netfeat_batch_rows(b, p);
        const std::size_t columns = netfeat_batch_columns(b, p);
        rows.u.resize(columns);
        rows.i.resize(columns);
        rows.d.resize(columns);
        for (std::size_t c = 0; c < columns; ++c) {
            // Built from pointer and length, because a column name may contain a NUL byte.
            rows.names.emplace_back(netfeat_batch_column_name(b, p, c),
                                    netfeat_batch_column_name_length(b, p, c));
            const int type = netfeat_batch_column_type(b, p, c);
            rows.types.push_back(type);
            const void* data = netfeat_batch_column_data(b, p, c);
            if (rows.rows > 0) {
                EXPECT_NE(data, nullptr);
                // EXPECT_NE doesn't leave the function, so a null column is skipped here before it
                // would be read.
                if (data == nullptr)
                    continue;
            }
            for (std::size_t r = 0; r < rows.rows; ++r) {
                if (type == NETFEAT_U64)
                    rows.u[c].push_back(static_cast<const std::uint64_t*>(data)[r]);
                else if (type == NETFEAT_I64)
                    rows.i[c].push_back(static_cast<const std::int64_t*>(data)[r]);
                else
                    rows.d[c].push_back(static_cast<const double*>(data)[r]);
            }
        }
        if (rows.rows > 0) {
            const std::uint32_t* inputs = netfeat_batch_row_inputs(b, p);
            const std::uint64_t* lines = netfeat_batch_row_lines(b, p);
            rows.inputs.assign(inputs, inputs + rows.rows);
            rows.lines.assign(lines, lines + rows.rows);
        }
        for (std::size_t f = 0; f < fields; ++f) {
            const std::uint64_t* offsets = nullptr;
            const std::uint8_t* present = nullptr;
            const char* text = netfeat_batch_field(b, p, f, &offsets, &present);
            rows.fields.emplace_back();
            for (std::size_t r = 0; r < rows.rows; ++r)
                rows.fields.back().push_back(
                    present[r] ? std::string(text + offsets[r], text + offsets[r + 1])
                               : std::string("<absent>"));
        }
        const std::uint64_t* offsets = nullptr;
        const char* text = netfeat_batch_lines(b, p, &offsets);
        // Checked for each protocol, including those without rows in this batch.
        EXPECT_EQ(text != nullptr, kept_lines);
        if (text != nullptr)
            for (std::size_t r = 0; r < rows.rows; ++r)
                rows.texts.emplace_back(text + offsets[r], text + offsets[r + 1]);
    }
    for (std::size_t i = 0; i < netfeat_batch_bad_lines(b); ++i) {
        Rec rec{};
        const char* reason = nullptr;
        EXPECT_EQ(netfeat_batch_bad_line(b, i, &rec.kind, &rec.input, &rec.line, &reason), 0);
        rec.reason = reason;
        out.records.push_back(rec);
    }
    for (std::size_t i = 0; i < netfeat_batch_other_types(b); ++i) {
        const char* type = nullptr;
        std::uint64_t count = 0;
        EXPECT_EQ(netfeat_batch_other_type(b, i, &type, &count), 0);
        out.others.emplace_back(std::string(type, netfeat_batch_other_type_length(b, i)), count);
    }
    out.lines_read = netfeat_batch_lines_read(b);
    return out;
}

// Reads every batch of a configured reader (which it frees).
inline ReadRun run_reader(netfeat_reader* r, std::size_t fields = 0, bool kept_lines = false) {
    ReadRun run;
    const netfeat_batch* b = nullptr;
    // The batch is copied before the next call, and the error text below before the reader is
    // freed.
    while ((run.status = netfeat_reader_next(r, &b)) == 1)
        run.batches.push_back(take_batch(b, fields, kept_lines));
    run.error = netfeat_reader_error(r);
    netfeat_reader_free(r);
    return run;
}

// A reader over one memory text, with a batch size.
inline ReadRun read_text(const std::string& text, std::size_t batch_events = 10000) {
    netfeat_reader* r = netfeat_reader_new();
    EXPECT_EQ(netfeat_reader_set_batch_events(r, batch_events), 0);
    // With 0 as the first line number, lines count from 1.
    EXPECT_EQ(netfeat_reader_add_memory(r, text.data(), text.size(), 0, nullptr), 0);
    return run_reader(r);
}

// `text` as one gzip member.
inline std::string gzip(const std::string& text) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace reader_test
