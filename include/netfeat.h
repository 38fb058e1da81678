/*
 * netfeat: feature rows for an anomaly detector from a network monitor's
 * JSON event log, and the detector's verdicts written back onto the events.
 *
 * Every function takes NUL-terminated UTF-8 JSON text and hands back JSON
 * text. The library reads no file, keeps no state between calls and starts
 * no thread: each call is a self-contained transaction on the calling
 * thread, and calls on different inputs may run concurrently.
 *
 * Status values (netfeat_status):
 *   0  success: *out holds a result buffer.
 *   1  the work failed (malformed JSON, a member of the wrong type, an
 *      invalid counter, input nested too deeply, memory exhaustion).
 *      *out is left as the caller stored it.
 *   2  the result buffer could not be allocated: *out is set to NULL.
 *      tag_anomalies_json also returns 2, with *out untouched, when an
 *      argument is not a JSON array.
 *   3  tag_anomalies_json only: the two arrays differ in length; *out is
 *      left untouched.
 * A null text where one is required, or a null `out`, gives status 1 and
 * nothing is read or written through it.
 * No other value is ever returned. A caller that stores NULL in *out
 * before the call can always tell whether it owns a buffer afterwards.
 *
 * Ownership: a result buffer is a malloc'ed, NUL-terminated, compact JSON
 * text of exactly its length + 1 bytes. It belongs to the caller from a
 * status-0 return and is released exactly once with free_allocated().
 * Buffers are independent of each other and of later calls. Argument
 * texts belong to the caller and are only read.
 *
 * Output: compact JSON (no whitespace), object members in ascending byte
 * order of their names, non-ASCII text as raw UTF-8. Counters, lengths,
 * indicators and counts of the flow, HTTP and summary rows are integers;
 * DNS and TLS features are doubles and always print with a fraction (2.0).
 * A column that a column list adds is always the integer 0.
 *
 * Input: an integer without a minus sign reads as unsigned 64-bit, one with
 * a minus sign as signed 64-bit, anything with a fraction or exponent as a
 * double. A leading UTF-8 byte-order mark and surrounding whitespace are
 * accepted; comments and trailing text are not. Input nested deeper than
 * NETFEAT_MAX_DEPTH arrays and objects is rejected with status 1.
 *
 * Error stream: extract_flow_features_json and extract_dns_features_json
 * write one line to stderr when they fail ("<name>() error: <reason>");
 * extract_flow_features_json also writes "[C++] Empty flow event list"
 * for an empty event list and then carries on. The other exports never
 * write anything.
 *
 * Column lists: the optional second text of the four extractors and of the
 * batch summary is a JSON array of column names. Every row then holds
 * exactly the listed columns, so every batch yields the same columns.
 * Pass NULL for no column list.
 */
#ifndef NETFEAT_H
#define NETFEAT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NETFEAT_API __attribute__((visibility("default")))
#else
#define NETFEAT_API
#endif

/* The deepest nesting of arrays and objects any argument text may have. */
#define NETFEAT_MAX_DEPTH 1000

/* Status values returned by every export except free_allocated. */
enum netfeat_status {
    NETFEAT_OK = 0,
    NETFEAT_FAILED = 1,
    NETFEAT_NO_MEMORY = 2, /* also: tag_anomalies_json argument not an array */
    NETFEAT_LENGTH_MISMATCH = 3
};

/*
 * Flow features: one row per event of `events` (a JSON array of events;
 * an object is walked over its member values in name order, null is an
 * empty list). A row holds the five counters of the event's "flow" section
 * ("bytes_toclient", "bytes_toserver", "pkts_toclient", "pkts_toserver",
 * "age", unsigned 64-bit integers, 0 when absent) and one indicator column
 * "state_<s>" / "reason_<r>" (1 or 0) for every distinct non-empty "state"
 * and "reason" text of the batch.
 * `columns` (may be NULL): a JSON array of column names (a single text is a
 * one-name list). It is read before any event, so a name that is not a text
 * fails the call even for an empty event list. When it names at least one
 * column, every row holds exactly those columns (0 where the row has none,
 * duplicates merged); NULL, null or [] leave the rows unchanged.
 * Writes "[C++] Empty flow event list" to stderr for an empty list, and one
 * error line on failure. Returns 0, 1 or 2.
 */
NETFEAT_API int extract_flow_features_json(const char* events, const char* columns, char** out);

/*
 * HTTP features: one row per event with seven integers: "bytes_toclient",
 * "bytes_toserver" (from the event's "flow" section), "content_type_len",
 * "method_len", "url_len", "user_agent_len" (UTF-8 byte lengths of the
 * "http" texts) and "status" (the HTTP status as a signed 32-bit number).
 * `columns` (may be NULL): every row keeps exactly the listed names, a name
 * the row lacks as 0; a list naming nothing turns every row into null.
 * Never writes to stderr. Returns 0, 1 or 2.
 */
NETFEAT_API int extract_http_features_json(const char* events, const char* columns, char** out);

/*
 * DNS features: one row per event that holds a "dns" object (every other
 * element is skipped without error), five doubles: "answer_count",
 * "opcode_len", "rcode_len", "rrname_len", "rrtype_len".
 * `columns` (may be NULL): as for extract_http_features_json.
 * Writes one error line to stderr on failure. Returns 0, 1 or 2.
 */
NETFEAT_API int extract_dns_features_json(const char* events, const char* columns, char** out);

/*
 * TLS features: one row per event, four doubles: "ja3_len", "ja3s_len"
 * (byte lengths of the fingerprint "hash" texts), "sni_len", "version_len".
 * `columns` (may be NULL): as for extract_http_features_json.
 * Never writes to stderr. Returns 0, 1 or 2.
 */
NETFEAT_API int extract_tls_features_json(const char* events, const char* columns, char** out);

/*
 * Anomaly tagging: `events` and `labels` are JSON arrays of equal length
 * (both required). Every event gets a boolean member "anomaly", true
 * exactly when its label reads as -1 (integers by their low 32 bits,
 * doubles truncated toward zero, booleans never); a null event becomes an
 * object. Returns the event list, members sorted by name.
 * Never writes to stderr. Returns 0, 1 (parse error, a label that is not a
 * number or boolean, an event that is neither object nor null), 2 (an
 * argument is not an array, or no memory for the result) or 3 (lengths
 * differ).
 */
NETFEAT_API int tag_anomalies_json(const char* events, const char* labels, char** out);

/*
 * Batch summary: `batch` is an object with one tagged event list per
 * protocol under "flow", "http", "dns", "tls" (other members are ignored).
 * Returns an array of one row of integers: for every protocol the batch
 * holds, "count_<protocol>_total" (its events that are objects) and
 * "count_<protocol>_anomalies" (those whose "anomaly" is the boolean true);
 * and "unique_src_ips", the number of distinct "src_ip" texts, compared
 * byte for byte, among the events of a "flow" array (0 when "flow" is
 * anything else). A batch that is not an object gives only
 * "unique_src_ips" 0.
 * `columns` (may be NULL): as for extract_http_features_json; a list naming
 * nothing gives [null].
 * Never writes to stderr. Returns 0, 1 (malformed JSON, a "src_ip" of a
 * flow event that is not a text, a column name that is not a text) or 2.
 */
NETFEAT_API int extract_meta_features_json(const char* batch, const char* columns, char** out);

/* Releases a result buffer handed out by any export. NULL does nothing. */
NETFEAT_API void free_allocated(void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* NETFEAT_H */
