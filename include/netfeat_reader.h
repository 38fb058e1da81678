/*
 * netfeat_reader: a monitor's NDJSON event log in, numeric feature columns
 * out (libnetfeat_reader.so).
 *
 * A reader takes one or more inputs (files, byte ranges of files, file
 * descriptors such as the standard input, or a caller's memory), plain or
 * gzip-compressed (recognised by content, concatenated members included),
 * and hands them back batch by batch. Every line is checked to be exactly
 * one JSON object; its "event_type" routes it to the flow, http, dns or tls
 * extractor (the tables libnetfeat.so's exports read too), whose rows are
 * written as typed, contiguous columns: unsigned 64-bit for counters (the
 * flow counters and indicators, the HTTP byte counters), signed 64-bit for
 * the HTTP lengths and status, double for DNS and TLS. The values are
 * exactly those of the JSON rows the exports of netfeat.h write for the
 * same events and column list: the reader and the exports share the
 * library's core, and the reader parses each line once and writes no JSON.
 *
 * Lines: an input is split at '\n'; a '\r' before it is part of the line's
 * whitespace. Lines are numbered from the input's first line (1, or the
 * `first_line` given for a byte range or memory). A blank line (only
 * whitespace) is counted and otherwise ignored; a UTF-8 byte-order mark at
 * the start of a line is skipped, and one anywhere else (a second mark, or
 * one after whitespace) makes the line bad, as it makes the export's event
 * list malformed. A member repeated on a line counts as the
 * extractors read it: the last "event_type", "dns" or "flow" wins.
 *
 * Nothing is dropped without a record: a line that is not one JSON object,
 * an event an extractor rejects, a "dns" event without a "dns" object, a
 * line longer than the limit and unreadable input each give a bad-line
 * record (kind, input, line, reason) and do not stop the batch. Events of
 * other types, of protocols not asked for, or without a text "event_type"
 * are counted by type (the last under the type "").
 *
 * Status of every int-returning function: 0 ok, -1 error, with the message
 * given by netfeat_reader_error (netfeat_reader_next returns 1 for a batch
 * and 0 at the end). A NULL reader or batch argument is an error (-1, or 0 /
 * NULL for the functions returning counts or pointers).
 *
 * A line nested deeper than 999 arrays and objects is a bad line (its event
 * could not be handed to the library inside an array).
 *
 * The reader never writes to the error stream, never aborts and starts no
 * thread. An event an extractor refuses gets the record's reason
 * "<export>() error: <what>", where <what> is the text the flow and dns
 * exports write on their error line for it (http and tls events get the
 * same wording, though those exports write no line). Calls on one reader
 * (and its batches) must not run concurrently; different readers may be
 * used on different threads at the same time.
 */
#ifndef NETFEAT_READER_H
#define NETFEAT_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NETFEAT_READER_API __attribute__((visibility("default")))
#else
#define NETFEAT_READER_API
#endif

/* Protocols, in the library's fixed order; 1 << protocol is its bit in a
 * protocol mask. */
enum {
    NETFEAT_FLOW = 0,
    NETFEAT_HTTP = 1,
    NETFEAT_DNS = 2,
    NETFEAT_TLS = 3,
    NETFEAT_PROTOCOLS = 4,
    /* Not a protocol: with netfeat_reader_set_keep_unrouted, the batch
     * functions that take a protocol give, under this index, the events that
     * were not routed (rows without columns). */
    NETFEAT_UNROUTED = 4
};

/* Column types: the C type of a column's values. */
enum {
    NETFEAT_U64 = 0, /* uint64_t: flow counters and indicators, HTTP byte counters */
    NETFEAT_I64 = 1, /* int64_t: HTTP lengths and status */
    NETFEAT_F64 = 2  /* double: DNS and TLS features */
};

/* Feature sets; 1 << set is its bit in a feature-set mask. */
enum {
    NETFEAT_SET_SPEC = 0,    /* the export's columns (the default) */
    NETFEAT_SET_CONTENT = 1, /* what the event's own texts and values hold ("dns.rrname_entropy") */
    NETFEAT_SET_CONTEXT =
        2 /* what the events before it say about its source ("ctx.src_flows_60s") */
};

/* Kinds of bad-line records. */
enum {
    NETFEAT_BAD_LINE = 0,       /* not one JSON object; reason: the JSON parser's wording */
    NETFEAT_EVENT_REJECTED = 1, /* the extractor rejected the event; reason: its error text */
    NETFEAT_NO_SECTION = 2,     /* a "dns" event without a "dns" object: no row */
    NETFEAT_LINE_TOO_LONG = 3,  /* longer than the line limit; skipped without being held */
    NETFEAT_READ_ERROR = 4      /* corrupt gzip, trailing data after a gzip stream, I/O error */
};

typedef struct netfeat_reader netfeat_reader;
typedef struct netfeat_batch netfeat_batch;

/*
 * A new reader with the default settings and no input. Returns NULL only
 * when memory is exhausted. The caller owns it and releases it with
 * netfeat_reader_free.
 */
NETFEAT_READER_API netfeat_reader* netfeat_reader_new(void);

/* Releases a reader, its batch and its open inputs (a descriptor given to
 * netfeat_reader_add_fd is left open). NULL does nothing. */
NETFEAT_READER_API void netfeat_reader_free(netfeat_reader* r);

/* The message of the reader's last error, "" if none (and for NULL). The
 * text belongs to the reader and stays valid until its next call. */
NETFEAT_READER_API const char* netfeat_reader_error(const netfeat_reader* r);

/*
 * Settings. They may be changed only before the first netfeat_reader_next
 * (or after netfeat_reader_rewind); later, -1.
 *
 * batch_events (default 10000, at least 1): a batch ends when it holds this
 * many routed events (events of an asked-for protocol, rows or rejected),
 * kept unrouted events included (see netfeat_reader_set_keep_unrouted), or
 * this many bad-line records, or this many distinct other event types.
 * batch_bytes (default 64 MiB, at least 1): a batch also ends once the lines
 * it covered, plus its records (64 bytes and the reason's length each),
 * reach this many bytes, so that its memory is bounded whatever the events'
 * sizes and a log of other events or bad lines still comes back in steps.
 * A batch thus holds at most 2 x batch_events records (those of bad lines,
 * and those of its routed events refused by an extractor), plus the read
 * errors of the inputs it closed.
 * max_line_bytes (default 16 MiB, at least 1): a longer line is a
 * NETFEAT_LINE_TOO_LONG record and is skipped without being held in memory.
 * protocols: a mask of 1 << NETFEAT_FLOW ... (default all four; 0 is
 * allowed: every line is still checked and counted). Events of a protocol
 * not in the mask are counted as other types.
 */
NETFEAT_READER_API int netfeat_reader_set_batch_events(netfeat_reader* r, size_t n);
NETFEAT_READER_API int netfeat_reader_set_batch_bytes(netfeat_reader* r, size_t n);
NETFEAT_READER_API int netfeat_reader_set_max_line_bytes(netfeat_reader* r, size_t n);
NETFEAT_READER_API int netfeat_reader_set_protocols(netfeat_reader* r, unsigned mask);

/*
 * The column list of one protocol: the same JSON array text the export
 * takes (copied), so that every batch has exactly those columns; NULL
 * clears it (the rows then have the export's own columns, which for flow
 * depend on the batch's states and reasons). The list is checked at once:
 * its shape (a JSON array of texts, or null), then by the export on one
 * probe event, which also gives the column names of batches without rows.
 * A list refused is -1 with a message, and the previous list stays.
 */
NETFEAT_READER_API int netfeat_reader_set_columns(netfeat_reader* r, int protocol,
                                                  const char* column_list_json);

/*
 * The feature sets of every protocol's columns: a mask of 1 << NETFEAT_SET_SPEC
 * ... (default: spec alone; 0 is -1). The columns come set by set, spec
 * first; docs/features.md defines every content and context column. Which
 * events get a row is the spec extractor's decision whatever the sets. A
 * column list (netfeat_reader_set_columns) shapes the spec columns only.
 *
 * The context set reads every valid event of the inputs in order, routed or
 * not, across batches, so its rows are the same for any batch size; a
 * rewind starts it afresh. netfeat_reader_set_context sets its windows, in
 * seconds (`count` lengths, each 1 to 60 or a multiple of 60, at most 7
 * days, distinct; default 60 and 3600) and its lateness (default 120): -1
 * with a message for settings outside those bounds.
 */
NETFEAT_READER_API int netfeat_reader_set_feature_sets(netfeat_reader* r, unsigned mask);
NETFEAT_READER_API int netfeat_reader_set_context(netfeat_reader* r, const uint32_t* windows,
                                                  size_t count, uint32_t lateness);

/* Events the context set found late (more than the lateness older than the
 * latest time read so far; they still got their rows) and events it could
 * not place (no readable time or no "src_ip": rows of zeros), since the
 * first batch or the last rewind. */
NETFEAT_READER_API uint64_t netfeat_reader_late_events(const netfeat_reader* r);
NETFEAT_READER_API uint64_t netfeat_reader_untimed_events(const netfeat_reader* r);

/*
 * Text fields copied per row: a JSON array of top-level member names, e.g.
 * ["timestamp","src_ip","dest_ip","src_port","dest_port","proto","flow_id"]
 * (copied; NULL or [] for none). A text value is given unescaped (raw UTF-8),
 * any other value as its JSON text as written on the line (42, true, an
 * object), a missing or null member as absent. With a member repeated, the
 * first counts. A list that is not an array of texts is -1.
 */
NETFEAT_READER_API int netfeat_reader_set_fields(netfeat_reader* r, const char* field_list_json);

/* keep != 0: the line text of every row is kept on the batch (see
 * netfeat_batch_lines), e.g. for writing the events back tagged. Default 0. */
NETFEAT_READER_API int netfeat_reader_set_keep_lines(netfeat_reader* r, int keep);

/* keep != 0: the events of every protocol's rows are kept on the batch as
 * the extractor's argument, one JSON array (see netfeat_batch_events), e.g.
 * for handing them on to tag_anomalies_json. Default 0: they are not
 * copied. */
NETFEAT_READER_API int netfeat_reader_set_keep_events(netfeat_reader* r, int keep);

/*
 * keep != 0: the events that are not routed (other types, protocols not
 * asked for, no text "event_type"; valid JSON objects only) are kept on the
 * batch as rows of NETFEAT_UNROUTED, in input order: netfeat_batch_rows,
 * _row_inputs, _row_lines, _field and _lines (their line texts, whatever
 * keep_lines says) take that index, and netfeat_batch_unrouted_type gives
 * each one's "event_type". They are still counted by type. For hosts that
 * hand every event on, such as a tagger or a batch summary (with a
 * protocol mask of 0, no event goes to an extractor). Default 0.
 */
NETFEAT_READER_API int netfeat_reader_set_keep_unrouted(netfeat_reader* r, int keep);

/*
 * on != 0: a CRC-32 of every input's raw bytes is kept as it is read (see
 * netfeat_reader_input_digest), so that a host reading its inputs twice
 * can tell whether the second pass read the same bytes. Default 0.
 */
NETFEAT_READER_API int netfeat_reader_set_digest(netfeat_reader* r, int on);

/*
 * Inputs, read in the order added (before the first netfeat_reader_next or
 * after netfeat_reader_rewind). Each gets the next input index (0, 1, ...),
 * which rows and records carry. `name` (copied) is what
 * netfeat_reader_input_name reports; NULL means the path, "<stdin>" for
 * descriptor 0, "<fd N>" for another descriptor, "<memory>".
 *
 * netfeat_reader_add_file: a file, plain or gzip; it is opened at once to
 * check that it can be read (-1 with the system's reason otherwise), and
 * read when its turn comes.
 * netfeat_reader_add_file_range: `length` bytes from byte `offset` of an
 * uncompressed file (UINT64_MAX: to the end), whose first line is numbered
 * `first_line` (0 means 1). The range is taken as it is: a caller splitting
 * a file places ranges just after a '\n' (a range ending mid-line gives that
 * line to the range, cut, where it is most likely a bad line).
 * netfeat_reader_add_fd: a readable descriptor (a pipe, the standard input
 * 0, a file), read from its current position; it is never closed.
 * netfeat_reader_add_memory: `size` bytes of NDJSON, plain or gzip, first
 * line numbered `first_line` (0 means 1). The memory is not copied: it
 * must stay valid and unchanged until the reader is freed.
 */
NETFEAT_READER_API int netfeat_reader_add_file(netfeat_reader* r, const char* path,
                                               const char* name);
NETFEAT_READER_API int netfeat_reader_add_file_range(netfeat_reader* r, const char* path,
                                                     uint64_t offset, uint64_t length,
                                                     uint64_t first_line, const char* name);
NETFEAT_READER_API int netfeat_reader_add_fd(netfeat_reader* r, int fd, const char* name);
NETFEAT_READER_API int netfeat_reader_add_memory(netfeat_reader* r, const void* data, size_t size,
                                                 uint64_t first_line, const char* name);

/*
 * netfeat_reader_add_events: an event list held in memory, the JSON text
 * the protocol's export takes (`size` bytes; copied, as lines, at once):
 * every event goes to `protocol`'s extractor whatever its "event_type" (if
 * the protocol is in the reader's mask; else it is counted as another
 * type), and event i (from 1) is line i. Each event thus gets its own
 * verdict: a row, no row, or a record with the reason its export gives.
 * An element that is no object goes to the extractor too, as the export
 * hands it over (the DNS extractor gives it no row, the others refuse it
 * with their reason). A text that is no JSON
 * value gives one NETFEAT_EVENT_REJECTED record, at line 1, with the
 * export's reason; an empty list gives one batch without rows (its columns
 * are those of a column list). Name by default "<events>".
 */
NETFEAT_READER_API int netfeat_reader_add_events(netfeat_reader* r, int protocol, const void* data,
                                                 size_t size, const char* name);

/* The number of inputs added, and the name of one (NULL when out of range;
 * the text lives as long as the reader). */
NETFEAT_READER_API size_t netfeat_reader_inputs(const netfeat_reader* r);
NETFEAT_READER_API const char* netfeat_reader_input_name(const netfeat_reader* r, size_t input);

/* Raw bytes consumed from the inputs so far (compressed bytes for gzip),
 * e.g. for a progress bar against the inputs' sizes. */
NETFEAT_READER_API uint64_t netfeat_reader_bytes_read(const netfeat_reader* r);

/*
 * The next batch: returns 1 and sets *batch, 0 at the end of the last input
 * (*batch then NULL), -1 on an error that stops the reader (an input that
 * can no longer be opened, memory exhausted; message via
 * netfeat_reader_error; later calls return -1 again). The batch belongs
 * to the reader and stays valid until the next call of netfeat_reader_next,
 * netfeat_reader_rewind or netfeat_reader_free. A batch may hold no rows
 * (only records or counts).
 */
NETFEAT_READER_API int netfeat_reader_next(netfeat_reader* r, const netfeat_batch** batch);

/*
 * Starts again from the beginning of the first input, settings kept (they
 * may be changed again), e.g. for a second pass once the first has
 * collected the columns. -1 when a descriptor input cannot seek back (a
 * pipe): spool it to a file first.
 */
NETFEAT_READER_API int netfeat_reader_rewind(netfeat_reader* r);

/*
 * With netfeat_reader_set_digest on, once input `input` has been read to
 * its end in the current pass (since the start or the last rewind): the
 * raw bytes read of it (compressed bytes for gzip) and their CRC-32 (as
 * zlib's crc32 computes it). 0, or -1 when it has not been read through
 * or the digest is off.
 */
NETFEAT_READER_API int netfeat_reader_input_digest(const netfeat_reader* r, size_t input,
                                                   uint64_t* bytes, uint32_t* crc);

/*
 * What the reader handed to the extractors since it was made: the CPU time
 * of the calling thread spent writing their columns at the end of each
 * batch (seconds; reading each event is part of reading the line), the
 * number of batches of one protocol's events written (a batch with events
 * of two protocols counts twice) and the bytes of those events' text. For a
 * host's own accounting, such as a --timings report. Outputs may be NULL.
 */
NETFEAT_READER_API int netfeat_reader_library_usage(const netfeat_reader* r, double* cpu_seconds,
                                                    uint64_t* calls, uint64_t* bytes);

/*
 * A batch's rows of one protocol: the row count, the columns (names in the
 * export's order; the name text lives as long as the batch, and
 * netfeat_batch_column_name_length gives its byte length: a name made of an
 * event's text, a flow's "state" or "reason", may hold a NUL byte, written
 * "\u0000" in the log, where its C string would end), their types
 * (NETFEAT_U64/I64/F64) and their values: `rows` values of the column's
 * type, contiguous (NULL when the batch has no rows of the protocol). For
 * each row, the input index and the 1-based line number of its event.
 * Out-of-range protocols or columns give 0, -1 or NULL.
 */
NETFEAT_READER_API size_t netfeat_batch_rows(const netfeat_batch* b, int protocol);
NETFEAT_READER_API size_t netfeat_batch_columns(const netfeat_batch* b, int protocol);
NETFEAT_READER_API const char* netfeat_batch_column_name(const netfeat_batch* b, int protocol,
                                                         size_t column);
NETFEAT_READER_API size_t netfeat_batch_column_name_length(const netfeat_batch* b, int protocol,
                                                           size_t column);
NETFEAT_READER_API int netfeat_batch_column_type(const netfeat_batch* b, int protocol,
                                                 size_t column);
NETFEAT_READER_API const void* netfeat_batch_column_data(const netfeat_batch* b, int protocol,
                                                         size_t column);
NETFEAT_READER_API const uint32_t* netfeat_batch_row_inputs(const netfeat_batch* b, int protocol);
NETFEAT_READER_API const uint64_t* netfeat_batch_row_lines(const netfeat_batch* b, int protocol);

/*
 * Field `field` (its index in the netfeat_reader_set_fields list) of every
 * row of the protocol: returns one text buffer; *offsets gets rows + 1
 * offsets into it (row i is buffer[offsets[i] .. offsets[i+1])), *present
 * gets one byte per row, 0 where the member is missing or null (its text is
 * then empty). NULL (and the outputs untouched) for an out-of-range field.
 */
NETFEAT_READER_API const char* netfeat_batch_field(const netfeat_batch* b, int protocol,
                                                   size_t field, const uint64_t** offsets,
                                                   const uint8_t** present);

/* With keep_lines: the line text of every row of the protocol, without its
 * newline (rows + 1 offsets, as for fields). NULL without keep_lines. */
NETFEAT_READER_API const char* netfeat_batch_lines(const netfeat_batch* b, int protocol,
                                                   const uint64_t** offsets);

/*
 * The JSON array of the events of a protocol's rows (each line's object
 * text, without the events the extractor refused), one element per row in
 * row order: e.g. for handing the same events on to
 * tag_anomalies_json without copying them. *offsets gets rows + 1 offsets:
 * row i's event is text[offsets[i] .. offsets[i+1] - 1) (each is followed
 * by one byte, ',' or the closing ']'). NULL without keep_events, or when
 * the batch has no rows of the protocol. The text lives as long as the
 * batch.
 */
NETFEAT_READER_API const char* netfeat_batch_events(const netfeat_batch* b, int protocol,
                                                    const uint64_t** offsets);

/*
 * The batch's bad-line records, in input order. netfeat_batch_bad_line
 * gives record i's kind (NETFEAT_BAD_LINE ...), input index, 1-based line
 * (for a READ_ERROR, the line where reading stopped) and reason (a text
 * living as long as the batch; outputs may be NULL). 0, or -1 when i is
 * out of range.
 */
NETFEAT_READER_API size_t netfeat_batch_bad_lines(const netfeat_batch* b);
NETFEAT_READER_API int netfeat_batch_bad_line(const netfeat_batch* b, size_t i, int* kind,
                                              uint32_t* input, uint64_t* line, const char** reason);

/* Events that are not routed (other types, protocols not asked for, no text
 * "event_type": type ""), counted by type in the order first seen in the
 * batch. A batch holds at most batch_events types: it ends at that many.
 * 0, or -1 when i is out of range. A type may hold a NUL byte (written
 * "\u0000" in the log), where its C string would end: "flow\u0000x" is a
 * type of its own, not a flow; netfeat_batch_other_type_length gives its
 * byte length (0 when out of range). */
NETFEAT_READER_API size_t netfeat_batch_other_types(const netfeat_batch* b);
NETFEAT_READER_API int netfeat_batch_other_type(const netfeat_batch* b, size_t i,
                                                const char** event_type, uint64_t* count);
NETFEAT_READER_API size_t netfeat_batch_other_type_length(const netfeat_batch* b, size_t i);

/* The "event_type" of kept unrouted event `row` ("" when it has no text
 * "event_type"; the text lives as long as the batch); NULL when out of
 * range. netfeat_batch_unrouted_type_length gives its byte length, NUL
 * bytes included (0 when out of range). */
NETFEAT_READER_API const char* netfeat_batch_unrouted_type(const netfeat_batch* b, size_t row);
NETFEAT_READER_API size_t netfeat_batch_unrouted_type_length(const netfeat_batch* b, size_t row);

/* Lines this batch covered, blank and bad ones included. */
NETFEAT_READER_API uint64_t netfeat_batch_lines_read(const netfeat_batch* b);

#ifdef __cplusplus
}
#endif

#endif /* NETFEAT_READER_H */
