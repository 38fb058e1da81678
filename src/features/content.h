// The content feature set: what each event's own texts and values hold.
// Stateless, one event at a time, and never a reason to reject an event: a
// member that is absent or of another type reads as absent (the spec set's
// extractors decide rejections).
//
// Each feature is one line of a protocol's table: (column, section, member,
// rule, other), where `other` names the second member of the rules that read
// two. A section "" is the event itself; a member "a.b" is member "b" of the
// object member "a". docs/features.md has every column's definition.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "features/context.h"

namespace netfeat::features {

enum class ContentRule {
    // Rules on one text (f64 where named so, else u64; an absent text gives 0).
    text_length,    // UTF-8 bytes
    labels,         // dot-separated labels, one final dot ignored
    longest_label,  // bytes of the longest label
    entropy,        // f64: Shannon entropy of the bytes, in bits per byte
    digit_share,    // f64: ASCII digits / bytes
    consonant_run,  // the longest run of ASCII consonants (letters but a e i o u y)
    // Rules on the label a DNS name has just before its public suffix ("bbc"
    // of "www.bbc.co.uk", by the ICANN part of the Public Suffix List; none
    // for a name without one): what a domain generation algorithm's random
    // letters change.
    domain_label_len,            // its bytes
    domain_label_vowel_share,    // f64: a e i o u y / ASCII letters (0 without letters)
    domain_label_consonant_run,  // the longest run of ASCII consonants in it
    domain_label_entropy,        // f64: Shannon entropy of its bytes, in bits per byte
    // f64: the bits a pair of its letters costs in English words, on average
    // (each run of ASCII letters read as a word, with its start and end; 0
    // without letters): "google" 3.9, "laempihsuvbab" 6.0.
    domain_label_cross_entropy,
    query_length,     // bytes after the first '?'
    path_depth,       // non-empty '/' segments of the path (before '?', after any scheme://host)
    dotdot_count,     // ".." followed by '/', '\\' or the end, after percent-decoding twice
    percent_escapes,  // '%' followed by two hex digits
    injection_marks,  // ' " ; < > ` and the pairs -- ${ /* , after percent-decoding twice
    tokens,           // runs of bytes other than space and tab
    symbol_share,     // f64: bytes other than ASCII letters, digits, space and / . ; ( ) _ - , : +
    versionless,      // 1 for a non-empty text with no word "name/version" (a user agent's product)
    ip_literal,       // 1 for an IPv4 or IPv6 address (with or without a port or brackets)
    ja3_ciphers,      // items of the second comma-separated field of a JA3 string
    tls_version,      // the wire number: SSLv2 2, SSLv3 768, TLS 1.0-1.3 769-772; other text 1
    // Rules on one number.
    counter,       // a non-negative integer of up to 64 bits
    status_class,  // i64: hundreds of an HTTP status 0-999; 10 for any other integer; -1 absent
    port_class,    // 1 well-known (< 1024), 2 registered (< 49152), 3 dynamic
    flag,          // 1 for true
    // i64 codes: the number of a name, -1 when absent, 65536 for an unknown name.
    dns_opcode,  // an integer as itself; QUERY 0, IQUERY 1, STATUS 2, NOTIFY 4, UPDATE 5
    dns_rcode,   // an integer as itself; NOERROR 0 ... NOTZONE 10, BADVERS 16
    dns_rrtype,  // an integer as itself; A 1 ... CAA 257, "TYPEn" n
    // Rules on an object or an array.
    present,  // 1 for an object with a non-empty "hash" text, or a non-empty text
    min_ttl,  // the smallest `other` counter of the array's objects; 0 when none
    // Rules on two members of the section: member, then `other`.
    seconds_between,  // f64: other - member, both times; 0 unless both read
    days_between,     // f64: the same in days
    age_excess,  // f64: member (a counter of seconds) - (the section's end - start); 0 unless all
                 // read
    per_unit,    // f64: member / other, counters; 0 when other is 0
    ratio,       // f64: member / (other + 1), counters
    same_text,   // 1 when both are the same non-empty text
    expired_at,  // 1 when the event's timestamp is later than the member's time
};

struct ContentFeature {
    const char* column;
    const char* section;
    const char* member;
    ContentRule rule;
    const char* other;
};

struct ContentTable {
    const char* protocol;
    const ContentFeature* features;
    std::size_t count;
};

// The content table of "flow", "http", "dns" or "tls"; null for any other.
const ContentTable* content_table(std::string_view protocol);

// The type of a rule's cells.
CellType content_type(ContentRule rule);

// One rule on one text, as content_row applies it (for the text rules).
Cell text_rule(ContentRule rule, std::string_view text);

// The row of `event` for `table`: table.count cells, typed by content_type.
void content_row(const ContentTable& table, simdjson::dom::element event, Cell* row);

}  // namespace netfeat::features
