// The context windows: event time, the facts read from events, and the rows
// of the windows against a plain recount of their definitions, in and out of
// time order, late, silent and past the exact distinct counts.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "features/context.h"
#include "features/event_facts.h"
#include "generator.h"

namespace {

using netfeat::features::Cell;
using netfeat::features::CellType;
using netfeat::features::ContextEvent;
using netfeat::features::ContextSettings;
using netfeat::features::ContextWindows;
using netfeat::features::EventKind;
using netfeat::features::parse_event_time;

// Feeds hand-written, shuffled and generated events through ContextWindows and checks the rows
// that come back, along with the time parsing and the JSON reading that supply it. An Event owns
// its texts; facts() turns it into a ContextEvent, and Rows::next hands that to the windows and
// labels the cells it gets back. The windows keep state from call to call, so the order of the
// calls in a test is part of its input and later expectations depend on earlier events. Reference
// recounts the flow, destination and port columns by brute force, to be compared with the windows'
// own rows.
constexpr std::int64_t kT0 = 1623000000;  // 2021-06-06T17:20:00Z

// A timestamp `second` seconds after 1970, written as the monitor does with
// a +0200 offset.
std::string stamp(std::int64_t second) {
    // The offset is added first, so the date and the clock are both local. For kT0 the local
    // second is 1623007200, which is day 18784 with a rest of 69600 s, written as
    // 2021-06-06T19:20:00.123456+0200. Seconds before 1970 are outside what this handles, since a
    // negative rest would print negative clock fields.
    const std::int64_t local = second + 2 * 3600;
    const std::int64_t days = local / 86400;
    std::int64_t rest = local % 86400;
    // civil_from_days
    const std::int64_t z = days + 719468;
    // Day 0 of z is 1 March of year 0, and an era is 400 years or 146097 days. Plain division is
    // enough because z is positive for the times used here. For kT0, z is 738252, so era is 5 and
    // doe is 7767.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // The year of the era: the leap days passed so far are taken out before dividing by 365. With
    // doe 7767 that is (7767 - 5) / 365 = 21, and doy becomes 7767 - (7665 + 5) = 97.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, so the leap day falls at the end of the year and one linear formula
    // fits the month lengths. With doy 97, mp is 487 / 153 = 3 and d is 97 - 92 + 1 = 6, the sixth
    // of June.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February are months 10 and 11 of a year that began in March, so they belong to
    // the next calendar year and need the extra 1.
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    char text[160];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.123456+0200",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

// The first five texts with 1622987857 name one instant in different offsets and spellings:
// 15:57:37 at +0200, 12:27:37 at -0130 and 13:57:37 at Z agree. Fractions are dropped, not
// rounded. Refused are times without an offset, a dot without digits, trailing characters, a space
// for the T, dates the calendar lacks, and times before 1970 or from 2106-01-01 on.
TEST(ContextTime, ReadsTheMonitorsFormatAndRefusesTheRest) {
    const struct {
        const char* text;
        bool ok;
        std::int64_t seconds;
    } cases[] = {
        {"2021-06-06T15:57:37.272281+0200", true, 1622987857},
        {"2021-06-06T13:57:37+0000", true, 1622987857},
        {"2021-06-06T12:27:37.5-0130", true, 1622987857},
        {"2021-06-06T15:57:37+02:00", true, 1622987857},
        {"2021-06-06T13:57:37Z", true, 1622987857},
        {"1970-01-01T00:00:00+0000", true, 0},
        {"2024-02-29T00:00:00+0000", true, 1709164800},
        {"2023-02-29T00:00:00+0000", false, 0},  // no such day
        {"2021-13-01T00:00:00+0000", false, 0},
        {"2021-06-06T24:00:00+0000", false, 0},
        {"2021-06-06T15:57:37", false, 0},  // no offset
        {"2021-06-06T15:57:37.+0200", false, 0},
        {"2021-06-06T15:57:37+0200x", false, 0},
        {"2021-06-06 15:57:37+0200", false, 0},
        {"1969-12-31T23:59:59+0000", false, 0},
        {"2106-01-01T00:00:00+0000", false, 0},
        {"", false, 0},
        {"\xff\xfe", false, 0},
    };
    for (const auto& c : cases) {
        // No case expects -1, so a parse that reports success without writing its result fails
        // even for the epoch, where the expected value is 0.
        std::int64_t s = -1;
        EXPECT_EQ(parse_event_time(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
    std::int64_t s;
    // ASSERT, not EXPECT: s has no value until the parse succeeds, so the test has to stop here
    // otherwise. The round trip also shows that the .123456 written by stamp does not shift the
    // second.
    ASSERT_TRUE(parse_event_time(stamp(kT0), s));
    EXPECT_EQ(s, kT0);
}

// Events written as the tests need them, held with their texts.
struct Event {
    // An empty flow_start, the default, leaves a flow to be timed by its timestamp.
    std::string time, src, dest, flow_start;
    std::uint64_t port = 0;
    bool has_port = true;
    EventKind kind = EventKind::flow;
    bool failed = false;
    std::uint64_t bytes = 0;
    std::string name, rcode, url;
    bool query = false;
    // 0 stands for an HTTP event without a status, which counts as a request but stays out of the
    // 4xx share.
    std::int64_t status = 0;
    std::string sni;

    // The texts come from this Event's own strings, so the Event has to stay alive while the facts
    // are in use. Rows::next keeps to that by using the result within the call.
    ContextEvent facts() const {
        ContextEvent e;
        e.timestamp = time;
        e.flow_start = flow_start;
        e.src_ip = src;
        e.dest_ip = dest;
        e.has_dest_port = has_port;
        e.dest_port = port;
        e.kind = kind;
        e.flow_failed = failed;
        e.bytes_toserver = bytes;
        e.dns_query = query;
        e.dns_rrname = name;
        e.dns_rcode = rcode;
        e.http_url = url;
        e.http_status = status;
        e.tls_sni = sni;
        return e;
    }
};

// Leaves the other fields at their defaults: a flow that did not fail, with 0 bytes and no start
// time. Tests for other protocols start from this and change kind and the fields that kind uses.
Event flow(std::int64_t second, std::string src, std::string dest, std::uint64_t port) {
    Event e;
    e.time = stamp(second);
    e.src = std::move(src);
    e.dest = std::move(dest);
    e.port = port;
    return e;
}

// One row, by column name.
class Rows {
  public:
    // Without settings the tests get windows of 60 s and 1 h and a lateness of 120 s.
    explicit Rows(ContextSettings settings = {}) : windows_(settings) {}
    std::map<std::string, double> next(const Event& e) {
        // The windows write through a bare pointer, so the buffer needs one cell per column, in
        // the order of columns().
        std::vector<Cell> row(windows_.columns().size());
        windows_.next(e.facts(), row.data());
        // Reading the result with [] yields 0 for a name that is no column, so a misspelt name
        // would satisfy a check against 0. Names in the tests must match the columns exactly.
        std::map<std::string, double> named;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const auto& column = windows_.columns()[c];
            // A cell carries no type of its own; the column says whether u or f holds its value.
            // Counts turn into doubles exactly up to 2^53, far above what these tests reach, so
            // comparing with EXPECT_EQ is sound.
            named[column.name] =
                column.type == CellType::u64 ? static_cast<double>(row[c].u) : row[c].f;
        }
        return named;
    }
    ContextWindows& windows() { return windows_; }

  private:
    ContextWindows windows_;
};

TEST(ContextWindows, NamesShowTheSetTheFeatureAndTheWindow) {
    // Three windows of 15 features give 45 columns, grouped by window in the order given here and
    // not sorted by length. Column 15 therefore opens the second window and column 44 closes the
    // third. 3600 s is written as 1h, while 300 s stays 300s.
    ContextWindows w(ContextSettings{{60, 3600, 300}, 120});
    const auto& c = w.columns();
    ASSERT_EQ(c.size(), 45u);
    EXPECT_EQ(c[0].name, "ctx.src_flows_60s");
    EXPECT_EQ(c[3].name, "ctx.src_failed_share_60s");
    EXPECT_EQ(c[3].type, CellType::f64);
    EXPECT_EQ(c[14].name, "ctx.src_dst_ports_60s");
    EXPECT_EQ(c[15].name, "ctx.src_flows_1h");
    EXPECT_EQ(c[44].name, "ctx.src_dst_ports_300s");
}

TEST(ContextWindows, RefusesWindowsItCannotKeep) {
    // In order: no window at all, a window of zero, one above a minute that is not a multiple of
    // 60, the same window twice, a window of eight days, and a lateness of eight days. Reference
    // shows the step that whole minutes allow: w / 60 seconds, 60 steps to a window.
    for (const auto& s : std::vector<ContextSettings>{{{}, 120},
                                                      {{0}, 120},
                                                      {{90}, 120},
                                                      {{60, 60}, 120},
                                                      {{8 * 24 * 3600}, 0},
                                                      {{60}, 8 * 24 * 3600}})
        EXPECT_THROW(ContextWindows{s}, std::invalid_argument);
}

TEST(ContextWindows, CountsFlowsDestinationsAndPortsOfOneSourceWithinEachWindow) {
    Rows rows;
    auto r = rows.next(flow(kT0, "10.0.0.1", "10.0.0.9", 22));
    EXPECT_EQ(r["ctx.src_flows_60s"], 1);
    EXPECT_EQ(r["ctx.src_dst_ports_60s"], 1);
    rows.next(flow(kT0 + 10, "10.0.0.1", "10.0.0.9", 23));
    rows.next(flow(kT0 + 20, "10.0.0.2", "10.0.0.9", 24));  // another source
    rows.next(flow(kT0 + 30, "10.0.0.1", "10.0.0.8", 23));
    r = rows.next(flow(kT0 + 40, "10.0.0.1", "10.0.0.9", 25));
    EXPECT_EQ(r["ctx.src_flows_60s"], 4);
    EXPECT_EQ(r["ctx.src_dests_60s"], 2);
    EXPECT_EQ(r["ctx.src_ports_60s"], 3);      // 22, 23, 25
    EXPECT_EQ(r["ctx.src_dst_ports_60s"], 3);  // 22, 23, 25 on 10.0.0.9
    r = rows.next(flow(kT0 + 75, "10.0.0.1", "10.0.0.9", 26));
    EXPECT_EQ(r["ctx.src_flows_60s"], 3);  // the flows at +30, +40 and +75
    EXPECT_EQ(r["ctx.src_dst_ports_60s"], 2);
    EXPECT_EQ(r["ctx.src_flows_1h"], 5);
    EXPECT_EQ(r["ctx.src_dst_ports_1h"], 4);  // 22, 23, 25, 26
}

TEST(ContextWindows, SharesAndProtocolCountsAndDistinctValues) {
    Rows rows;
    Event f = flow(kT0, "h", "d", 80);
    // One failed flow and one that did not fail make the share 1 / 2, and 100 + 50 bytes make the
    // sum of 150.
    f.failed = true;
    f.bytes = 100;
    rows.next(f);
    f.failed = false;
    f.bytes = 50;
    rows.next(f);
    Event q = flow(kT0 + 1, "h", "r", 53);
    q.kind = EventKind::dns;
    q.query = true;
    // The capital letter and the final dot must not split a domain: the first two names both
    // belong to example.co.uk. That co.uk is not itself taken as the domain shows that a suffix
    // can have two labels.
    for (const char* name : {"www.Example.co.uk.", "mail.example.co.uk", "x1.example.org"}) {
        q.name = name;
        rows.next(q);
    }
    // An answer's name counts among the names and domains but not among the queries, hence four
    // names against three queries. Two of the three answers say NXDOMAIN, whatever the case of the
    // letters, so the share is 2 / 3.
    Event a = q;
    a.query = false;
    a.name = "zzqx.example.org";
    a.rcode = "NXDOMAIN";
    rows.next(a);
    a.rcode = "NOERROR";
    rows.next(a);
    a.rcode = "nxdomain";
    rows.next(a);
    Event h = flow(kT0 + 2, "h", "w", 80);
    h.kind = EventKind::http;
    h.url = "/a";
    h.status = 404;
    rows.next(h);
    h.url = "/b";
    h.status = 200;
    rows.next(h);
    // The url is still /b, so this adds a third request but no new url. The 4xx share stays at one
    // of two, 404 against 200.
    h.status = 0;  // no status: not in the share
    rows.next(h);
    Event t = flow(kT0 + 3, "h", "w", 443);
    t.kind = EventKind::tls;
    t.sni = "a.example";
    rows.next(t);
    // This row alone is checked. It comes from a TLS event, yet it reports the flow, DNS and HTTP
    // features too, because a row describes the source as a whole. The events span 3 s, so the 60
    // s window holds them all.
    auto r = rows.next(t);
    EXPECT_EQ(r["ctx.src_flows_60s"], 2);
    EXPECT_EQ(r["ctx.src_failed_share_60s"], 0.5);
    EXPECT_EQ(r["ctx.src_bytes_60s"], 150);
    EXPECT_EQ(r["ctx.src_dns_queries_60s"], 3);
    EXPECT_EQ(r["ctx.src_dns_names_60s"], 4);    // www.example.co.uk, mail..., x1..., zzqx...
    EXPECT_EQ(r["ctx.src_dns_domains_60s"], 2);  // example.co.uk, example.org
    EXPECT_DOUBLE_EQ(r["ctx.src_nxdomain_share_60s"], 2.0 / 3);
    EXPECT_EQ(r["ctx.src_http_requests_60s"], 3);
    EXPECT_EQ(r["ctx.src_http_urls_60s"], 2);
    EXPECT_EQ(r["ctx.src_http_4xx_share_60s"], 0.5);
    EXPECT_EQ(r["ctx.src_tls_handshakes_60s"], 2);
    EXPECT_EQ(r["ctx.src_tls_snis_60s"], 1);
    EXPECT_EQ(r["ctx.src_dests_60s"], 3);  // d, r and w
    EXPECT_EQ(r["ctx.src_ports_60s"], 3);  // 80, 53, 443
}

TEST(ContextWindows, AnEventOutOfTimeOrderCountsOnlyWhatIsAtOrBeforeItsTime) {
    Rows rows;
    rows.next(flow(kT0 + 30, "s", "d1", 1));  // written first, happened later
    // The flow at +30 is already known but lies after +10, so this row counts itself alone. The
    // next row, at +40, has all three flows in its minute, which shows that the event out of order
    // was kept. Being 20 s behind is within the lateness, so nothing counts as late.
    auto r = rows.next(flow(kT0 + 10, "s", "d2", 2));
    EXPECT_EQ(r["ctx.src_flows_60s"], 1);
    EXPECT_EQ(r["ctx.src_dests_60s"], 1);
    r = rows.next(flow(kT0 + 40, "s", "d3", 3));
    EXPECT_EQ(r["ctx.src_flows_60s"], 3);
    EXPECT_EQ(r["ctx.src_dests_60s"], 3);
    EXPECT_EQ(rows.windows().late_events(), 0u);
}

TEST(ContextWindows, LateEventsGetARowAndAreCounted) {
    Rows rows;  // lateness 120 s
    rows.next(flow(kT0 + 1000, "s", "d", 1));
    // 500 s late, another source: a row of its own, counted as late.
    auto r = rows.next(flow(kT0 + 500, "t", "d", 1));
    EXPECT_EQ(r["ctx.src_flows_60s"], 1);
    EXPECT_EQ(rows.windows().late_events(), 1u);
    // 100 s late: not late.
    rows.next(flow(kT0 + 900, "u", "d", 1));
    EXPECT_EQ(rows.windows().late_events(), 1u);
    // Late for a source whose state no longer reaches its time: its row holds
    // what is left, and the 1 h window still reaches it.
    r = rows.next(flow(kT0 + 700, "s", "d", 2));
    EXPECT_EQ(rows.windows().late_events(), 2u);
    EXPECT_EQ(r["ctx.src_flows_60s"], 0);
    EXPECT_EQ(r["ctx.src_flows_1h"], 1);
}

TEST(ContextWindows, ASourceSilentLongerThanItsWindowsStartsAgainAndIsDropped) {
    Rows rows(ContextSettings{{60}, 120});
    for (int i = 0; i < 5; ++i)
        rows.next(flow(kT0 + i, "quiet", "d", 1 + i));
    // The minute ending at +61 begins at +2, so the flows at +2, +3, +4 and +61 remain.
    auto r = rows.next(flow(kT0 + 61, "quiet", "d", 9));
    EXPECT_EQ(r["ctx.src_flows_60s"], 4);  // +2..+61
    r = rows.next(flow(kT0 + 200, "quiet", "d", 9));
    EXPECT_EQ(r["ctx.src_flows_60s"], 1);
    EXPECT_EQ(r["ctx.src_dst_ports_60s"], 1);
    // Others move time on; the quiet source is let go once W + L has passed.
    for (int i = 0; i < 600; ++i)
        rows.next(flow(kT0 + 200 + i, "busy", "d", 1));
    // The last event of the quiet source is at +200 and W + L is 60 + 120 = 180 s, while the busy
    // source runs on to +799. The one source left is the busy one.
    EXPECT_EQ(rows.windows().sources(), 1u);
    r = rows.next(flow(kT0 + 800, "quiet", "d", 9));
    EXPECT_EQ(r["ctx.src_flows_60s"], 1);
}

TEST(ContextWindows, EventsWithoutTimeOrSourceGetZerosAndChangeNothing) {
    Rows rows;
    Event e = flow(kT0, "s", "d", 1);
    rows.next(e);
    Event bad = e;
    // Four times that do not parse and, below, one empty source make the five untimed events: an
    // event without a source goes into that same count.
    for (const char* t : {"", "yesterday", "2021-06-06T15:57:37", "\xc3\x28"}) {
        bad.time = t;
        auto r = rows.next(bad);
        EXPECT_EQ(r["ctx.src_flows_60s"], 0) << t;
    }
    bad = e;
    bad.src.clear();
    EXPECT_EQ(rows.next(bad)["ctx.src_flows_60s"], 0);
    // The same event again at the same second gives 2, the first one and this one. A higher count
    // would mean that one of the five rejected events had left a trace.
    EXPECT_EQ(rows.next(e)["ctx.src_flows_60s"], 2);
    EXPECT_EQ(rows.windows().untimed_events(), 5u);
}

TEST(ContextWindows, AFlowIsTimedByItsStartWhenItReads) {
    Rows rows;
    Event e = flow(kT0 + 1000, "s", "d", 1);
    // The timestamp is 1000 s after the start. The next flow at +30 sees this one in its minute,
    // which is possible only if it was filed under its start.
    e.flow_start = stamp(kT0);
    rows.next(e);
    Event f = flow(kT0 + 30, "s", "d", 2);  // another flow, by its timestamp
    auto r = rows.next(f);
    EXPECT_EQ(r["ctx.src_flows_60s"], 2);
    // A start that does not parse falls back to the timestamp. At +1000 the two earlier flows are
    // long out of the minute, so the count is this flow alone.
    f.flow_start = "not a time";
    f.time = stamp(kT0 + 1000);
    r = rows.next(f);
    EXPECT_EQ(r["ctx.src_flows_60s"], 1);
    Event q = f;  // other events go by their timestamp
    q.kind = EventKind::dns;
    q.flow_start = stamp(kT0);
    // A DNS event adds nothing to the flow count; the 1 is the flow at +1000.
    EXPECT_EQ(rows.next(q)["ctx.src_flows_60s"], 1);
}

TEST(ContextWindows, HostileTextsAreValuesLikeAnyOther) {
    Rows rows;
    Event q = flow(kT0, "s", "r", 53);
    q.kind = EventKind::dns;
    q.query = true;
    const std::string huge(1 << 20, 'a');
    // Nine queries, of which the empty one adds no name. With the query below that makes ten
    // queries and nine names, so a lone dot counts as a name of its own. The text with a NUL
    // inside is built with its length, 7, because a plain literal would end at the NUL.
    for (const std::string& name :
         {std::string(), std::string("\xff\xfe.com"), huge, huge + ".example.com",
          std::string("a\0b.com", 7), std::string("%2e%2E\\u0000.com"), std::string("10.0.0.1"),
          std::string("."), std::string("com")}) {
        q.name = name;
        rows.next(q);
    }
    q.name = "x.example.com";
    auto r = rows.next(q);
    EXPECT_EQ(r["ctx.src_dns_queries_60s"], 10);
    EXPECT_EQ(r["ctx.src_dns_names_60s"], 9);  // the empty name is no name
}

// Past kExactDistinct values the count is an estimate: within a few
// standard errors of the truth, in and out of the window.
TEST(ContextWindows, ManyDistinctValuesAreEstimatedWithinTheSketchsError) {
    // Ports 1 to 20000 arrive within 20 s, so the minute and the hour both hold them all. The
    // tolerance of 0.3 allows 6000 either way. Flows are added up, not estimated, so their count
    // has to match exactly.
    Rows rows(ContextSettings{{60, 3600}, 120});
    std::map<std::string, double> r;
    for (int port = 1; port <= 20000; ++port)
        r = rows.next(flow(kT0 + port / 1000, "scanner", "victim", port));
    EXPECT_NEAR(r["ctx.src_ports_60s"], 20000, 20000 * 0.3);
    EXPECT_NEAR(r["ctx.src_dst_ports_60s"], 20000, 20000 * 0.3);
    EXPECT_EQ(r["ctx.src_flows_60s"], 20000);
    // 100 s later the minute holds only the new event; the hour still all.
    r = rows.next(flow(kT0 + 120, "scanner", "victim", 1));
    EXPECT_LE(r["ctx.src_ports_60s"], 3);
    EXPECT_NEAR(r["ctx.src_ports_1h"], 20000, 20000 * 0.3);
    // Memory has to stay bounded however many values a source shows, which is the point of
    // estimating instead of storing them.
    EXPECT_LT(rows.windows().memory_bytes(), 200u * 1024);
}

// A source keeps the ports of 256 destinations: a newer one reads as its
// event alone until an older one has been silent for the longest window
// plus the lateness (60 s + 10 s here), and then takes its place.
TEST(ContextWindows, ASourcePastItsDestinationsCountsANewOneOnceAnOldOneExpires) {
    Rows rows(ContextSettings{{60}, 10});
    for (int d = 0; d < 256; ++d)
        rows.next(flow(kT0 + (d < 128 ? 0 : 40), "scanner", "d" + std::to_string(d), 1));
    const auto pair_ports = [&](std::int64_t t, const std::string& dest, std::uint64_t port) {
        return rows.next(flow(t, "scanner", dest, port))["ctx.src_dst_ports_60s"];
    };
    EXPECT_EQ(pair_ports(kT0 + 50, "new", 1), 1);
    EXPECT_EQ(pair_ports(kT0 + 50, "new", 2), 1);  // not kept: alone
    EXPECT_EQ(pair_ports(kT0 + 50, "d5", 2), 2);   // a kept one counts on
    // At +71 the first 128 (seen at +0, but d5) are older than 70 s.
    EXPECT_EQ(pair_ports(kT0 + 71, "new", 1), 1);
    EXPECT_EQ(pair_ports(kT0 + 71, "new", 2), 2);
    EXPECT_EQ(pair_ports(kT0 + 71, "d0", 3), 1);  // d0 had expired: a new one now
    EXPECT_EQ(pair_ports(kT0 + 72, "d5", 3), 2);  // d5 was kept: ports 2 (+50) and 3
    for (int d = 0; d < 200; ++d)
        rows.next(flow(kT0 + 72, "scanner", "e" + std::to_string(d), 1));
    // d128..d255, d5, "new" and d0 were held: of the e's, e0..e124 were kept.
    EXPECT_EQ(pair_ports(kT0 + 72, "e124", 2), 2);
    EXPECT_EQ(pair_ports(kT0 + 72, "e125", 2), 1);
}

// Every event a new source: the sources held never exceed those whose
// latest event is within 1.25 x (W + L) of the latest time (the sweep runs
// every quarter of W + L).
TEST(ContextWindows, HoldsOnlyTheSourcesActiveWithinTheWindowAndLateness) {
    Rows rows(ContextSettings{{60}, 120});
    // Multiplied before dividing, so nothing is cut off: 5 * 180 * 5 / 4 = 1125 sources, against
    // 900 that are active within W + L.
    const std::size_t rate = 5, bound = rate * 180 * 5 / 4;
    std::size_t most = 0;
    for (std::int64_t s = 0; s < 1800; ++s) {
        for (std::size_t i = 0; i < rate; ++i) {
            rows.next(flow(kT0 + s, "s" + std::to_string(s * rate + i), "d", 1));
            // The peak is taken after every event, since a count read at the end might fall just
            // after a sweep and hide the growth before it.
            most = std::max(most, rows.windows().sources());
        }
    }
    EXPECT_LE(most, bound);
    // The lower bound guards against dropping too early: 900 sources are within W + L of the
    // latest time and still have to be held.
    EXPECT_GE(most, rate * 180);
}

// The definitions, recounted over every earlier event of the source.
struct Reference {
    struct Seen {
        std::int64_t second;
        std::string src, dest;
        std::uint64_t port;
    };
    std::vector<Seen> seen;

    // Stores the event before counting, so the row includes it, as the windows' own rows do. Every
    // call walks through all earlier events, so the cost grows with the square of the log; that
    // suits a few thousand events. Times come from stamp, so the result of the parse is not
    // checked.
    std::map<std::string, double> next(const Event& e, const std::vector<std::uint32_t>& windows) {
        std::int64_t t;
        parse_event_time(e.time, t);
        seen.push_back({t, e.src, e.dest, e.port});
        std::map<std::string, double> row;
        for (const std::uint32_t w : windows) {
            // Windows up to a minute move in steps of one second, longer ones in 60 steps of w /
            // 60 seconds. For w = 120 and t = 1000, g is 2, k is 500 and first is 441, which
            // covers the seconds 882 to 1001. An event later within the same step is therefore
            // counted.
            const std::int64_t g = w <= 60 ? 1 : w / 60;
            const std::int64_t k = t / g, first = k - w / g + 1;
            const std::string s = "_" + netfeat::features::window_name(w);
            // For distinct values only the latest second is kept, and that is part of the
            // definition. If d was seen at +30 and an event at +10 names d again, the latest stays
            // +30, beyond the step of +10. That row then counts one flow but no destination.
            std::map<std::string, std::int64_t> dests, ports, pair;  // value -> latest
            std::uint64_t flows = 0;
            for (const Seen& x : seen) {
                if (x.src != e.src)
                    continue;
                if (x.second / g >= first && x.second / g <= k)
                    ++flows;
                // Events arrive out of time order, so a value already present takes the later of
                // the two seconds, not the one that came last.
                auto keep = [&](std::map<std::string, std::int64_t>& m, const std::string& v) {
                    auto [it, fresh] = m.emplace(v, x.second);
                    if (!fresh)
                        it->second = std::max(it->second, x.second);
                };
                keep(dests, x.dest);
                keep(ports, std::to_string(x.port));
                // Limited to the destination of the event being answered, so this map differs from
                // row to row even for one source.
                if (x.dest == e.dest)
                    keep(pair, std::to_string(x.port));
            }
            auto in = [&](const std::map<std::string, std::int64_t>& m) {
                double n = 0;
                for (const auto& [v, latest] : m)
                    n += latest / g >= first && latest / g <= k;
                return n;
            };
            row["ctx.src_flows" + s] = static_cast<double>(flows);
            row["ctx.src_dests" + s] = in(dests);
            row["ctx.src_ports" + s] = in(ports);
            row["ctx.src_dst_ports" + s] = in(pair);
        }
        return row;
    }
};

TEST(ContextWindows, RowsMatchARecountOfTheDefinitionsOnAShuffledLog) {
    const std::vector<std::uint32_t> windows{10, 60, 120};
    Rows rows(ContextSettings{windows, 120});
    Reference reference;
    std::uint64_t x = 12345;
    // A linear congruential generator with a fixed start. The low bits of such a generator repeat
    // after short cycles, so the upper 31 bits are used for the remainder.
    auto draw = [&](std::uint64_t n) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (x >> 33) % n;
    };
    std::int64_t clock = kT0;
    for (int i = 0; i < 3000; ++i) {
        clock += static_cast<std::int64_t>(draw(3));
        // Up to 100 s out of order, and now and then a long pause.
        const std::int64_t t =
            clock - static_cast<std::int64_t>(draw(100)) + (draw(500) == 0 ? 400 : 0);
        clock = std::max(clock, t);
        // Four sources, six destinations and 30 ports make values repeat often and keep the
        // distinct counts small, because past kExactDistinct the windows estimate and could not
        // equal the recount.
        const Event e =
            flow(t, "s" + std::to_string(draw(4)), "d" + std::to_string(draw(6)), draw(30));
        const auto got = rows.next(e);
        const auto want = reference.next(e, windows);
        for (const auto& [name, value] : want)
            ASSERT_EQ(got.at(name), value) << name << " at event " << i;
    }
}

// The facts of events as the monitor writes them.
TEST(ContextFacts, ReadsWhatTheWindowsNeedFromEachProtocol) {
    simdjson::dom::parser parser;
    const struct {
        const char* json;
        EventKind kind;
        bool failed;
        std::uint64_t bytes;
        bool query;
        // One column serves three fields; the kind decides below which of them it is compared
        // with.
        const char* name_or_url_or_sni;
        std::int64_t status;
    } cases[] = {
        {R"({"timestamp":"t","event_type":"flow","src_ip":"a","dest_ip":"b","dest_port":80,)"
         R"("flow":{"pkts_toserver":1,"pkts_toclient":0,"bytes_toserver":60}})",
         EventKind::flow, true, 60, false, "", 0},
        {R"({"event_type":"flow","flow":{"pkts_toserver":3,"pkts_toclient":2,"bytes_toserver":9},)"
         R"("tcp":{"rst":true}})",
         EventKind::flow, true, 9, false, "", 0},
        {R"({"event_type":"flow","flow":{"pkts_toserver":3,"pkts_toclient":2},)"
         R"("tcp":{"tcp_flags":"1e"}})",
         EventKind::flow, true, 0, false, "", 0},
        {R"({"event_type":"flow","flow":{"pkts_toserver":3,"pkts_toclient":2},)"
         R"("tcp":{"tcp_flags":"1b"}})",
         EventKind::flow, false, 0, false, "", 0},
        {R"({"event_type":"flow","flow":{"pkts_toserver":-3,"pkts_toclient":"2"}})",
         EventKind::flow, true, 0, false, "", 0},
        {R"({"event_type":"dns","dns":{"type":"query","rrname":"a.b"}})", EventKind::dns, false, 0,
         true, "a.b", 0},
        {R"({"event_type":"dns","dns":{"type":"answer","rrname":7,"rcode":"NXDOMAIN"}})",
         EventKind::dns, false, 0, false, "", 0},
        {R"({"event_type":"http","http":{"url":"/x","status":404}})", EventKind::http, false, 0,
         false, "/x", 404},
        {R"({"event_type":"http","http":{"url":"/x","status":4.5}})", EventKind::http, false, 0,
         false, "/x", 0},
        {R"({"event_type":"tls","tls":{"sni":"s.example"}})", EventKind::tls, false, 0, false,
         "s.example", 0},
        {R"({"event_type":"fileinfo"})", EventKind::other, false, 0, false, "", 0},
        {R"([1,2])", EventKind::other, false, 0, false, "", 0},
    };
    for (const auto& c : cases) {
        simdjson::dom::element doc;
        ASSERT_EQ(parser.parse(std::string(c.json)).get(doc), simdjson::SUCCESS) << c.json;
        // New for each case, so a value left from the case before cannot hide a field that was not
        // read.
        ContextEvent facts;
        netfeat::features::read_context_event(doc, facts);
        EXPECT_EQ(facts.kind, c.kind) << c.json;
        EXPECT_EQ(facts.flow_failed, c.failed) << c.json;
        EXPECT_EQ(facts.bytes_toserver, c.bytes) << c.json;
        EXPECT_EQ(facts.dns_query, c.query) << c.json;
        const std::string text = c.kind == EventKind::dns    ? std::string(facts.dns_rrname)
                                 : c.kind == EventKind::http ? std::string(facts.http_url)
                                                             : std::string(facts.tls_sni);
        EXPECT_EQ(text, c.name_or_url_or_sni) << c.json;
        EXPECT_EQ(facts.http_status, c.status) << c.json;
    }
}

// The rows of a log do not depend on how its lines are handed over: read in
// documents of 1 line and of 10 000 lines, every row is the same.
TEST(ContextWindows, SameRowsWhateverTheBatchSize) {
    netfeat_gen::Options options;
    options.seed = 7;
    options.events = 20000;
    options.unusual = 0.05;
    options.kinds = netfeat_gen::Kinds::all;
    const std::string log = netfeat_gen::generate_text(options);
    std::vector<std::string> lines;
    // Splits at newlines and leaves them out. A last line without a newline is still taken, and a
    // final newline adds no empty line, since at then equals the size.
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    auto read = [&](std::size_t batch) {
        // Both reads start with empty windows and take the lines in the same order; nothing but
        // the cuts between the documents differs.
        ContextWindows windows;
        const std::size_t width = windows.columns().size();
        std::vector<Cell> rows(lines.size() * width);
        simdjson::dom::parser parser;
        for (std::size_t first = 0; first < lines.size(); first += batch) {
            std::string text;
            for (std::size_t i = first; i < std::min(lines.size(), first + batch); ++i)
                text += lines[i] + "\n";
            simdjson::dom::document_stream stream;
            // Must stay alive until the stream has been walked to its end, because the documents
            // are parsed from it as the loop advances.
            const simdjson::padded_string padded(text);  // the parser reads past the end
            EXPECT_EQ(parser.parse_many(padded).get(stream), simdjson::SUCCESS);
            std::size_t i = first;
            for (auto doc : stream) {
                ContextEvent facts;
                netfeat::features::read_context_event(doc.value_unsafe(), facts);
                // Rows lie one after another, width cells each. i continues from first, so a line
                // lands in the same place whatever the batch, provided a line holds exactly one
                // document.
                windows.next(facts, &rows[i++ * width]);
            }
        }
        // Compared as bits, so doubles have to be identical and not merely close, and a NaN would
        // equal itself.
        std::vector<std::uint64_t> bits(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            bits[i] = rows[i].u;
        return bits;
    };
    const auto one = read(1);
    const auto many = read(10000);
    EXPECT_EQ(one, many);
    // Two reads that wrote nothing but zeros would be equal as well; this rules that out.
    EXPECT_NE(std::count(one.begin(), one.end(), 0u), static_cast<long>(one.size()));
}

// On real traffic: one source probed 482 ports of one host over a day, never
// more than a few within a minute. The hour sees the scan; the minute cannot.
// This log was written in one go at the end of a capture, its flows in no
// order of time (most of them hours late), so it is read with a lateness of
// a day.
TEST(ContextWindows, AnHourSeesTheSlowScanOfTheRealLog) {
    const std::string path =
        std::string(NETFEAT_SOURCE_DIR) + "/../shared/data/monitor-logs/internet-host-scans.ndjson";
    // The log lies outside this source tree, so without it the test is skipped and not failed.
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no " << path;
    std::ifstream in(path, std::ios::binary);
    ContextWindows windows(ContextSettings{{60, 3600}, 86400});
    const auto& columns = windows.columns();
    // An unknown name fails the test but still returns an index, so the rest can run without
    // reading past the row.
    const auto index = [&](const std::string& name) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (columns[c].name == name)
                return c;
        }
        ADD_FAILURE() << name;
        return std::size_t{0};
    };
    const std::size_t minute = index("ctx.src_dst_ports_60s"), hour = index("ctx.src_dst_ports_1h");
    std::vector<Cell> row(columns.size());
    simdjson::dom::parser parser;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> most;  // source -> minute, hour
    std::size_t events = 0;
    for (std::string line; std::getline(in, line); ++events) {
        simdjson::dom::element doc;
        ASSERT_EQ(parser.parse(line).get(doc), simdjson::SUCCESS);
        ContextEvent facts;
        netfeat::features::read_context_event(doc, facts);
        windows.next(facts, row.data());
        // The key is a copy, because the parser is reused for the next line. The values are peaks
        // over the rows of a source, not sums, so a source stands out by its busiest minute and
        // its busiest hour.
        auto& m = most[std::string(facts.src_ip)];
        m.first = std::max(m.first, row[minute].u);
        m.second = std::max(m.second, row[hour].u);
    }
    EXPECT_EQ(windows.untimed_events(), 0u);
    // Shows that a lateness of a day covers the disorder of this log. Late events would get rows
    // from state already let go, and the peaks would come out too low.
    EXPECT_EQ(windows.late_events(), 0u);
    // at() throws if the source is absent, which fails the test instead of comparing zeros.
    const auto scanner = most.at("193.46.255.92");
    EXPECT_LE(scanner.first, 6u);
    EXPECT_GE(scanner.second, 30u);
    for (const auto& [source, m] : most) {  // no other source looks more like a scan
        if (source != "193.46.255.92") {
            EXPECT_LT(m.second, scanner.second) << source << " of " << events << " events";
        }
    }
}

}  // namespace
