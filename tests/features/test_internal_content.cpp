// The content features: each rule on hand-written texts, hostile ones
// included, and the protocol tables on hand-written events.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "features/content.h"
#include "features/domain.h"

namespace {

using netfeat::features::Cell;
using netfeat::features::CellType;
using netfeat::features::content_row;
using netfeat::features::content_table;
using netfeat::features::content_type;
using netfeat::features::ContentRule;
using netfeat::features::text_rule;
using R = ContentRule;

// Brings a cell to one number type so that counts, codes and shares can share a table of expected
// doubles. The cell itself carries no type here: content_type(rule) says which of u, i and f to
// read, so the rule passed must be the one that produced the cell.
double as_number(ContentRule rule, Cell cell) {
    switch (content_type(rule)) {
        case CellType::u64:
            return static_cast<double>(cell.u);
        case CellType::i64:
            return static_cast<double>(cell.i);
        case CellType::f64:
            break;
    }
    // f64 breaks out of the switch to get here. A CellType without a case above would also land
    // here and be read through f, so a new one needs its own case.
    return cell.f;
}

// 1,048,576 equal bytes with no dot. The text is one label of that length, its entropy is 0
// because only one byte value occurs, and it is far too long to be looked up as a DNS name, so
// domain_label_len expects 0 for it.
const std::string kMegabyte(1 << 20, 'a');

// With 256 values at a share of 1/256 each, the entropy is log2(256) = 8 bits, the highest a text
// of bytes can reach.
std::string all_bytes() {
    std::string text;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b)
        text += static_cast<char>(b);
    return text;
}

// Two of the less obvious wants, traced: "/q?id=1' OR '1'='1'--" has five quotes and one "--", so
// 6 marks. In the text around 64, 128 and 192, two bytes occur twice and four once among eight, so
// the entropy is 2 * (1/4 * 2) + 4 * (1/8 * 3) = 2.5 bits.
TEST(ContentRules, TextRulesOnHandWrittenAndHostileTexts) {
    const struct {
        ContentRule rule;
        // Owns its bytes and knows its length, so a zero byte can be part of a text. Such a text
        // must be built with an explicit length, as in std::string("a\0b", 3); from the bare
        // literal only "a" would remain.
        std::string text;
        double want;
    } cases[] = {
        // DNS names
        {R::labels, "www.example.com", 3},
        {R::labels, "www.example.com.", 3},
        {R::labels, "", 0},
        {R::labels, ".", 0},
        {R::labels, "a..b", 3},
        {R::longest_label, "ab.cdefg.h", 5},
        {R::longest_label, kMegabyte, 1 << 20},
        {R::entropy, "", 0},
        {R::entropy, "aaaa", 0},
        {R::entropy, "abab", 1},
        {R::entropy, "abcd", 2},
        {R::entropy, std::string("\x00\xff\x00\xff", 4), 1},  // bytes, not characters
        {R::entropy, kMegabyte, 0},
        {R::entropy, all_bytes(), 8},                           // every byte value once
        {R::entropy, "\x3f\x40\x7f\x80\xbf\xc0\x3f\x40", 2.5},  // each side of 64, 128, 192
        {R::digit_share, "a1b2", 0.5},
        {R::digit_share, "", 0},
        {R::consonant_run, "xkqzvbn.example", 7},
        {R::consonant_run, "rhythm", 3},  // y is no consonant here
        {R::consonant_run, "\xc3\xa9tt\xc3\xa9", 2},
        // The label before the public suffix (the list's ICANN part; its
        // private part names hosting services, whose customers' labels
        // are the hosts' own).
        {R::domain_label_len, "rqripmdtbcqb.com", 12},
        {R::domain_label_len, "WWW.BBC.co.uk.", 3},
        {R::domain_label_len, "d3k2j4h5.cloudfront.net", 10},
        {R::domain_label_len, "foo.city.kawasaki.jp", 4},  // an exception rule
        {R::domain_label_len, "a.b.unknowntld", 1},        // any last label is a suffix
        {R::domain_label_len, "com", 0},
        {R::domain_label_len, "co.uk", 0},
        {R::domain_label_len, "", 0},
        {R::domain_label_len, "10.0.0.1", 0},
        {R::domain_label_len, "\xc3\xa9t\xc3\xa9.fr", 0},  // not ASCII: not looked up
        {R::domain_label_len, std::string("a\0b.com", 7), 0},
        {R::domain_label_len, kMegabyte, 0},
        {R::domain_label_vowel_share, "rqripmdtbcqb.com", 1.0 / 12},
        {R::domain_label_vowel_share, "www.partridgecliff.com", 4.0 / 14},
        {R::domain_label_vowel_share, "x.rhythm.org", 1.0 / 6},    // y is a vowel here
        {R::domain_label_vowel_share, "168.192.in-addr.arpa", 0},  // no letters
        {R::domain_label_consonant_run, "rqripmdtbcqb.com", 8},
        {R::domain_label_consonant_run, "xkqzvbn.example.com", 3},  // "mpl" of "example"
        {R::domain_label_entropy, "abab.net", 1},
        {R::domain_label_entropy, "com", 0},
        // URLs
        {R::query_length, "/a/b?x=1&y=2", 7},
        {R::query_length, "/a/b", 0},
        {R::query_length, "?", 0},
        {R::path_depth, "/a/b/c.php?x=/y/z", 3},
        {R::path_depth, "//a///b/", 2},
        {R::path_depth, "http://host.example/a/b", 2},
        {R::path_depth, "rtsp://10.0.0.1:554", 0},
        {R::path_depth, "", 0},
        {R::dotdot_count, "/../../etc/passwd", 2},
        {R::dotdot_count, "/a/..%2f..%2F..%5cwin.ini", 3},
        {R::dotdot_count, "/%2e%2e/%2E%2E/x", 2},
        {R::dotdot_count, "/%252e%252e%252fetc", 1},  // encoded twice
        {R::dotdot_count, "/a/..", 1},
        {R::dotdot_count, "/a...b/c..d", 0},
        {R::dotdot_count, "%", 0},
        {R::dotdot_count, "%2", 0},
        {R::percent_escapes, "/a%20b%2Fc%zz%4", 2},
        {R::percent_escapes, "%%41", 1},
        {R::injection_marks, "/q?id=1' OR '1'='1'--", 6},
        {R::injection_marks, "/q?x=%3Cscript%3Ealert(1)%3C/script%3E", 4},
        {R::injection_marks, "/x?a=${jndi:ldap://e}", 1},
        {R::injection_marks, "/x?a=1;b=2/*c*/", 2},
        {R::injection_marks, "/plain/path", 0},
        {R::injection_marks, "\xff\xfe%27", 1},
        {R::entropy, "/index.html", std::log2(11.0)},  // 11 distinct bytes
        // user agents
        {R::tokens, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 6},
        {R::tokens, "  curl/7.68.0\t ", 1},
        {R::tokens, "", 0},
        {R::symbol_share, "curl/7.68.0", 0},
        {R::symbol_share, "a{}b", 0.5},
        {R::symbol_share, "\xd0\x96\xd0\x96", 1},  // non-ASCII bytes are symbols
        {R::versionless, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0},
        {R::versionless, "Debian APT-HTTP/1.3 (2.6.1)", 0},  // the product need not come first
        {R::versionless, "(compatible; Googlebot/2.1; +http://www.google.com/bot.html)", 0},
        {R::versionless, "\tcurl/7.68.0", 0},
        {R::versionless, "", 0},  // no agent: the spec set's length says so
        {R::versionless, "-", 1},
        {R::versionless, "Wget", 1},
        {R::versionless, "sqlmap/dev", 1},  // a version opens with a digit
        {R::versionless, "/1.0", 1},
        {R::versionless, "${jndi:ldap://10.0.0.1:1389/a}", 1},
        {R::versionless, "caf\xc3\xa9/1.0", 1},
        {R::versionless, kMegabyte, 1},
        // hosts
        {R::ip_literal, "10.1.2.3", 1},
        {R::ip_literal, "10.1.2.3:8080", 1},
        {R::ip_literal, "256.1.2.3", 0},
        {R::ip_literal, "10.1.2", 0},
        {R::ip_literal, "1.2.3.4.5", 0},
        {R::ip_literal, "[2001:db8::1]:443", 1},
        {R::ip_literal, "fe80:0000:0000:0000:0202:b3ff:fe1e:8329", 1},
        {R::ip_literal, "::ffff:10.0.0.1", 1},
        {R::ip_literal, "www.example.com", 0},
        {R::ip_literal, "deadbeef", 0},
        {R::ip_literal, "", 0},
        // TLS
        {R::ja3_ciphers, "771,4865-4866-4867-49195,13-43,29-23,0", 4},
        {R::ja3_ciphers, "771,,0-1,,", 0},
        {R::ja3_ciphers, "771", 0},
        {R::ja3_ciphers, "771,47--53-", 2},
        {R::tls_version, "TLS 1.2", 771},
        {R::tls_version, "SSLv3", 768},
        {R::tls_version, "UNDETERMINED", 1},
        {R::tls_version, "", 0},
        {R::text_length, kMegabyte, 1 << 20},
        {R::text_length, std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases) {
        const double got = as_number(c.rule, text_rule(c.rule, c.text));
        // The tolerance is for shares and logarithms such as 1.0 / 12 and log2(11.0), which
        // doubles hold only rounded; counts are whole numbers and any miss exceeds it. The message
        // cuts the text to 60 bytes so that a failing megabyte text does not flood the log.
        EXPECT_NEAR(got, c.want, 1e-9)
            << "rule " << static_cast<int>(c.rule) << " on \"" << c.text.substr(0, 60) << "\"";
    }
    // Every rule takes every hostile text without failing.
    const std::string hostile[] = {"",
                                   std::string("\x80\xff\xc3", 3),
                                   kMegabyte,
                                   std::string(1 << 20, '%'),
                                   std::string(1 << 20, '.'),
                                   std::string("\0\0", 2),
                                   "%2",
                                   "::::",
                                   "[",
                                   "a,b"};
    // Walks the rules by their enum numbers, including ones the table above does not use. The
    // range ends at expired_at, so a rule numbered after it is reached only if this bound moves
    // too.
    for (int rule = 0; rule <= static_cast<int>(R::expired_at); ++rule) {
        for (const std::string& text : hostile) {
            const Cell cell = text_rule(static_cast<ContentRule>(rule), text);
            // Integer cells only have to come back at all. An f64 cell can also go wrong in
            // silence: a share of the empty text that divided 0 by 0 would be NaN, which this
            // check catches.
            if (content_type(static_cast<ContentRule>(rule)) == CellType::f64) {
                EXPECT_TRUE(std::isfinite(cell.f));
            }
        }
    }
}

// A label of words costs fewer bits a letter pair than one of random
// letters; case, and what separates runs of letters, change nothing.
TEST(ContentRules, ALabelOfRandomLettersCostsMoreBitsThanWords) {
    // Reads f directly instead of going through as_number, which is right only while content_type
    // gives f64 for this rule.
    const auto bits = [](const std::string& name) {
        return text_rule(R::domain_label_cross_entropy, name).f;
    };
    for (const char* words : {"www.google.com", "en.wikipedia.org", "www.partridgecliff.com",
                              "api.openweathermap.org", "www.theguardian.co.uk"}) {
        for (const char* random : {"laempihsuvbab.net", "xdidcrorzobn.xyz", "rqripmdtbcqb.com",
                                   "zhccgukclellbi.biz", "snkttfodavyo.info"}) {
            // Each of the 25 pairs must be more than one whole bit apart, so the dearest label of
            // words stays below the cheapest random one by that margin, not merely on average.
            EXPECT_LT(bits(words) + 1.0, bits(random)) << words << " against " << random;
        }
    }
    // Exact comparison of doubles is meant here and below: both names should reduce to the same
    // letters, and the same sum over the same letters gives the same bits.
    EXPECT_EQ(bits("www.Google.COM"), bits("www.google.com"));
    // Holds for an average per pair but not for a sum, which would count the pairs of "ab" twice
    // and come out doubled.
    EXPECT_EQ(bits("ab1ab.com"), bits("ab.com"));  // two words "ab", the pairs of one
    EXPECT_EQ(bits("ab-ab.com"), bits("ab.com"));
    EXPECT_EQ(bits("com"), 0.0);           // no label
    EXPECT_EQ(bits("1234.example"), 0.0);  // no letters
    // A single letter has no neighbour within its label and still costs something, which keeps the
    // 0.0 of the two names above for labels that are missing or hold no letters.
    EXPECT_GT(bits("a.com"), 0.0);
}

// Labels of recent names are kept: many more names than are kept, each
// asked about again later and in another case, get the label the suffix
// list gives, and a name past a DNS name's length none.
TEST(ContentRules, KeptLabelsAreTheListsForEveryName) {
    // The suffixes take different paths through the list. After com, co.uk and xyz the label is
    // the numbered part, such as "d6x"; cloudfront.net is no ICANN suffix, so the label is
    // "cloudfront"; city.kawasaki.jp is an exception, so it is "city".
    const char* suffixes[] = {"com", "co.uk", "cloudfront.net", "city.kawasaki.jp", "xyz"};
    std::vector<std::string> names;
    // The running number makes every name distinct: i = 6 gives "h6.d6x.co.uk", from 6 % 7 = 6 and
    // 6 % 5 = 1.
    for (int i = 0; i < 20000; ++i)
        names.push_back("h" + std::to_string(i % 7) + ".d" + std::to_string(i) + "x." +
                        suffixes[i % 5]);
    for (int round = 0; round < 2; ++round) {
        // Steps of 3 over five suffixes still meet every suffix in the second round, since 3 and 5
        // share no factor.
        for (std::size_t i = 0; i < names.size(); i += round == 0 ? 1 : 3) {
            const std::string asked = round == 0 ? names[i] : "WWW." + names[i] + ".";
            std::string name;
            netfeat::features::normal_name(asked, name);
            const std::string want(netfeat::features::domain_label(name));
            // ASSERT stops at the first wrong label rather than reporting thousands.
            ASSERT_EQ(text_rule(R::domain_label_len, asked).u, want.size()) << asked;
            // Length alone would let a different label of the same size pass. Entropy also depends
            // on how often each byte occurs: "d11x" has 1.5 bits and "d12x" has 2.
            ASSERT_EQ(text_rule(R::domain_label_entropy, asked).f, text_rule(R::entropy, want).f)
                << asked;
        }
    }
    EXPECT_EQ(text_rule(R::domain_label_len, std::string(300, 'a') + ".com").u, 0u);
    // An ordinary name asked right after the overlong one must still get its own label, "example".
    EXPECT_EQ(text_rule(R::domain_label_len, "example.com").u, 7u);
}

// The tables: column names show their protocol, and are unique.
TEST(ContentTables, NamesShowTheirSetAndAreUnique) {
    // Declared outside the loop over protocols, so a name may not recur in another protocol's
    // table either.
    std::set<std::string> names;
    for (const char* protocol : {"flow", "http", "dns", "tls"}) {
        const auto* table = content_table(protocol);
        // Has to be an ASSERT, because the table is dereferenced next.
        ASSERT_NE(table, nullptr);
        for (std::size_t f = 0; f < table->count; ++f) {
            const std::string name = table->features[f].column;
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            // The dot belongs to the prefix, so a longer word that merely begins with the
            // protocol's name does not pass.
            EXPECT_EQ(name.rfind(std::string(protocol) + ".", 0), 0u) << name;
            // insert reports false in second when the name is already in the set.
            EXPECT_TRUE(names.insert(name).second) << name;
        }
    }
    // A protocol without content features gives null, not an empty table, so callers have to check
    // before use.
    EXPECT_EQ(content_table("fileinfo"), nullptr);
}

// Computes the content row of one event and returns it keyed by column name. The protocol must be
// one that content_table knows, since the table is used without a null check.
std::map<std::string, double> row_of(const char* protocol, const std::string& json) {
    // The parsed event lives in the parser's memory and lasts only until the next parse. Sharing
    // one parser between calls works because the row is computed before returning and the map
    // holds only its own strings and numbers.
    static simdjson::dom::parser parser;
    simdjson::dom::element event;
    // EXPECT, since ASSERT returns without a value and cannot be used in a function that returns a
    // map. The steps below need a parsed event, so callers must pass valid JSON.
    EXPECT_EQ(parser.parse(json).get(event), simdjson::SUCCESS) << json;
    const auto* table = content_table(protocol);
    // content_row gets only a pointer to the cells, no length, so the vector must hold one cell
    // for each feature of the table before the call.
    std::vector<Cell> row(table->count);
    content_row(*table, event, row.data());
    std::map<std::string, double> named;
    // Cell f belongs to feature f, which supplies both the name and the rule needed to read it.
    // Two features with one name would leave a single entry.
    for (std::size_t f = 0; f < table->count; ++f)
        named[table->features[f].column] = as_number(table->features[f].rule, row[f]);
    return named;
}

// Some wants of the flow events, traced: 400 bytes in 4 packets make 100 each, and 99 in 2 make
// 49.5. A bytes_ratio of 4 is what 400 / (99 + 1) gives, where 400 / 99 would not. Across offsets,
// 16:00:00+0200 is 14:00:00 in UTC, so an end at 14:00:10.25+0000 leaves 10.25 seconds.
TEST(ContentTables, RowsOfHandWrittenEvents) {
    const struct {
        const char* protocol;
        // Wants of the other protocols follow from the text the same way. "qzbcdfg1.example.com."
        // is 21 bytes with its final dot, hence a digit share of 1/21. From 7 April to 6 July is
        // 23 + 31 + 30 + 6 = 90 days, and the timestamp of 1 August lies past that end, so the
        // certificate counts as expired.
        std::string json;
        // An entropy column set to -1 here is skipped, not compared. For the code columns -1 is a
        // real value, the one an absent code gives, while an unknown rcode name such as "BOGUS"
        // gives 65536.
        std::map<std::string, double> want;  // the other columns are 0 (codes -1)
    } cases[] = {
        {"flow",
         R"({"dest_port":445,"flow":{"pkts_toserver":4,"pkts_toclient":2,"bytes_toserver":400,)"
         R"("bytes_toclient":99,"start":"2021-06-06T16:38:55.855844+0200",)"
         R"("end":"2021-06-06T16:38:57.355844+0200"},"tcp":{"syn":true,"rst":true,"ack":false}})",
         {{"flow.duration_s", 1.5},
          {"flow.bytes_per_pkt_toserver", 100},
          {"flow.bytes_per_pkt_toclient", 49.5},
          {"flow.bytes_ratio", 4},
          {"flow.dest_port", 445},
          {"flow.dest_port_class", 1},
          {"flow.tcp_syn", 1},
          {"flow.tcp_rst", 1}}},
        // Times in two offsets; ports of each class; nothing else.
        {"flow",
         R"({"dest_port":50000,"flow":{"start":"2021-06-06T16:00:00+0200",)"
         R"("end":"2021-06-06T14:00:10.25+0000"}})",
         {{"flow.duration_s", 10.25},
          {"flow.dest_port", 50000},
          {"flow.dest_port_class", 3},
          {"flow.bytes_ratio", 0}}},
        // An age the start and end do not account for.
        {"flow",
         R"({"flow":{"age":31536000,"start":"2021-06-06T16:00:00+0200",)"
         R"("end":"2021-06-06T16:00:02.5+0200"}})",
         {{"flow.duration_s", 2.5}, {"flow.age_excess_s", 31536000 - 2.5}}},
        {"flow", R"({"flow":{"age":2,"start":"2021-06-06T16:00:00+0200","end":"x"}})", {}},
        // Wrong types read as absent.
        {"flow",
         R"({"dest_port":"80","flow":{"pkts_toserver":0,"bytes_toserver":-5,"start":7},)"
         R"("tcp":{"syn":"yes"}})",
         {}},
        {"flow", R"([])", {}},
        {"http",
         R"({"http":{"hostname":"10.0.0.5","url":"/cgi-bin/../../x.php?id=1%27--",)"
         R"("http_user_agent":"sqlmap/1.4 {x}","status":404,"length":1046847}})",
         {{"http.query_len", 9},
          {"http.path_depth", 4},
          {"http.dotdot_count", 2},
          {"http.percent_escapes", 1},
          {"http.injection_marks", 2},
          {"http.url_entropy", -1},  // checked apart
          {"http.user_agent_tokens", 2},
          {"http.user_agent_symbol_share", 2.0 / 14},
          {"http.user_agent_versionless", 0},
          {"http.status_class", 4},
          {"http.length", 1046847},
          {"http.hostname_is_ip", 1}}},
        {"http", R"({"http":{"status":1234,"url":""}})", {{"http.status_class", 10}}},
        // A member given twice reads as its last, a section given twice too.
        {"dns",
         R"({"dns":{"rrname":"a.b","rcode":"SERVFAIL"},"dns":{"rrname":"qq.example.com",)"
         R"("rcode":"NOERROR","rrname":"x.y.z.example.org"}})",
         {{"dns.rrname_labels", 5},
          {"dns.rrname_longest_label", 7},
          {"dns.rrname_entropy", -1},
          {"dns.rrname_consonant_run", 3},
          {"dns.domain_label_len", 7},
          {"dns.domain_label_vowel_share", 3.0 / 7},
          {"dns.domain_label_consonant_run", 3},
          {"dns.domain_label_entropy", -1},
          {"dns.domain_label_cross_entropy",
           text_rule(R::domain_label_cross_entropy, "example.org").f},
          {"dns.rcode", 0}}},
        {"http", R"({"http":{"status":"200","length":1.5}})", {}},
        {"dns",
         R"({"dns":{"rrname":"qzbcdfg1.example.com.","opcode":0,"rcode":"NXDOMAIN",)"
         R"("rrtype":"TXT","answers":[{"ttl":300},{"ttl":60},{"ttl":"x"},7]}})",
         {{"dns.rrname_labels", 3},
          {"dns.rrname_longest_label", 8},
          {"dns.rrname_entropy", -1},
          {"dns.rrname_digit_share", 1.0 / 21},
          {"dns.rrname_consonant_run", 7},
          {"dns.domain_label_len", 7},
          {"dns.domain_label_vowel_share", 3.0 / 7},
          {"dns.domain_label_consonant_run", 3},
          {"dns.domain_label_entropy", -1},
          // the rule of the label "example" alone
          {"dns.domain_label_cross_entropy",
           text_rule(R::domain_label_cross_entropy, "example.com").f},
          {"dns.opcode", 0},
          {"dns.rcode", 3},
          {"dns.rrtype", 16},
          {"dns.min_ttl", 60}}},
        {"dns",
         R"({"dns":{"opcode":"NOTIFY","rcode":"BOGUS","rrtype":"TYPE65280"}})",
         {{"dns.opcode", 4}, {"dns.rcode", 65536}, {"dns.rrtype", 65280}}},
        {"dns",
         R"({"dns":{"opcode":9,"rcode":5}})",
         {{"dns.opcode", 9}, {"dns.rcode", 5}, {"dns.rrtype", -1}}},
        {"dns",
         R"({"dns":{"opcode":[1]}})",
         {{"dns.opcode", -1}, {"dns.rcode", -1}, {"dns.rrtype", -1}}},
        {"tls",
         R"({"timestamp":"2024-08-01T00:00:00.000000+0000","tls":{"subject":"CN=a","issuerdn":"CN=a",)"
         R"("sni":"a.b.example","version":"TLS 1.0","notbefore":"2024-04-07T15:59:44",)"
         R"("notafter":"2024-07-06T15:59:44","ja3":{"hash":"x","string":"769,47-53-5,0,,"},)"
         R"("ja3s":{"hash":""}}})",
         {{"tls.ja3_string_len", 15},
          {"tls.ja3_ciphers", 3},
          {"tls.sni_labels", 3},
          {"tls.sni_entropy", -1},
          {"tls.subject_len", 4},
          {"tls.issuer_len", 4},
          {"tls.self_signed", 1},
          {"tls.version", 769},
          {"tls.cert_days", 90},
          {"tls.cert_expired", 1}}},
        {"tls",
         R"({"timestamp":"2024-05-01T00:00:00+0000","tls":{"subject":"CN=a","issuerdn":"CN=b",)"
         R"("notbefore":"x","notafter":"2024-07-06T15:59:44","ja3":"771,1-2","ja3s":{"hash":"ab"}}})",
         {{"tls.subject_len", 4}, {"tls.issuer_len", 4}, {"tls.ja3s_present", 1}}},
    };
    for (const auto& c : cases) {
        const auto row = row_of(c.protocol, c.json);
        // Goes over the columns of the row, not over the wants, so a column that should have
        // stayed at its default is checked too. A want is found only by its exact column name; a
        // misspelt one is never looked up.
        for (const auto& [name, got] : row) {
            const auto it = c.want.find(name);
            double want = 0;
            if (it != c.want.end())
                want = it->second;
            else if (name == "dns.opcode" || name == "dns.rcode" || name == "dns.rrtype" ||
                     name == "http.status_class")
                want = -1;
            // Entropy cannot be negative, which leaves -1 free as the mark for "not compared". The
            // cross entropy columns match the name test as well, but their wants are computed
            // values or 0, so they are still compared.
            if (want == -1 && name.find("entropy") != std::string::npos)
                continue;
            EXPECT_NEAR(got, want, 1e-9) << name << " of " << c.json;
        }
    }
}

// The address is "/" plus units of nine bytes, each one encoded "../". The loop stops at 116509
// units, or 1048582 bytes, which makes 116509 dotdots and three times as many escapes, 349527.
TEST(ContentTables, AMegabyteOfEscapesInAnEventIsReadLikeAnyText) {
    std::string url = "/";
    while (url.size() < (1 << 20))
        url += "%2e%2e%2f";
    // The address can be pasted between the quotes as it stands because it holds no quote,
    // backslash or control character.
    const auto row = row_of("http", R"({"http":{"url":")" + url + R"("}})");
    EXPECT_EQ(row.at("http.dotdot_count"), (url.size() - 1) / 9);
    EXPECT_EQ(row.at("http.percent_escapes"), (url.size() - 1) / 3);
    // An encoded slash separates segments for dotdot_count but not for path_depth, so the whole
    // megabyte is one segment.
    EXPECT_EQ(row.at("http.path_depth"), 1);
    // JSON escapes are resolved before the rules: \u002e is '.', \u0000 a byte.
    const auto escaped = row_of("http", R"({"http":{"url":"/\u002e\u002e/a\u0000b\/c"}})");
    EXPECT_EQ(escaped.at("http.dotdot_count"), 1);
    // The segments are "..", "a\0b" and "c". A reader that stopped at the zero byte would find
    // only two.
    EXPECT_EQ(escaped.at("http.path_depth"), 3);
}

}  // namespace
