// The context windows: per source, counters in time ticks and distinct
// counts by each value's latest sighting, over every window at once.
#include "features/context.h"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace netfeat::features {

namespace {

constexpr std::uint32_t kMaxSeconds = 7 * 24 * 3600;
constexpr std::size_t kTicksPerWindow = 60;
// A source keeps the per-destination port counts of at most this many
// destinations at a time; a newer destination reads as its event alone.
constexpr std::size_t kMaxDestinations = 256;

// ---------------------------------------------------------------- values

// 64-bit hashes of values: distinct counts keep hashes, not texts. The
// finaliser spreads the standard hash's bits for the sketch's registers.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

std::uint64_t hash_text(std::string_view text, std::uint64_t salt = 0) {
    return mix(std::hash<std::string_view>{}(text) ^ salt);
}

// A DNS name as one value, into `out`: ASCII letters lowered, one final dot
// dropped.
void normal_name(std::string_view name, std::string& out) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    out.assign(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

bool ipv4_literal(std::string_view name) {
    int dots = 0;
    for (const char c : name) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// The registered domain of a normalised name by the Public Suffix List
// (libpsl's built-in copy): "www.bbc.co.uk" -> "bbc.co.uk". A name that is a
// public suffix, a single label, an address, or longer than a DNS name can
// be is its own domain.
std::string_view registered_domain(const std::string& name) {
    if (name.empty() || name.size() > 253 || ipv4_literal(name))
        return name;
    for (const char c : name) {
        // libpsl reads UTF-8 names; anything but printable ASCII is left whole.
        if (c <= ' ' || c >= 0x7f)
            return name;
    }
    const char* domain = psl_registrable_domain(psl_builtin(), name.c_str());
    if (domain == nullptr)
        return name;
    return std::string_view(name).substr(static_cast<std::size_t>(domain - name.c_str()));
}

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// ---------------------------------------------------------------- windows

struct Window {
    std::uint32_t seconds;
    std::int64_t tick;       // its resolution in seconds
    std::int64_t ticks;      // ticks in the window
    std::int64_t retention;  // ticks kept after a source's latest tick (window + lateness)

    std::int64_t tick_of(std::int64_t second) const { return second / tick; }
};

// Event counts of one tick.
struct Counts {
    std::uint64_t flows = 0, failed = 0, bytes = 0;
    std::uint64_t dns_queries = 0, dns_responses = 0, nxdomain = 0;
    std::uint64_t http = 0, http_status = 0, http_4xx = 0;
    std::uint64_t tls = 0;

    void add(const Counts& o) {
        flows += o.flows;
        failed += o.failed;
        bytes = saturating_add(bytes, o.bytes);
        dns_queries += o.dns_queries;
        dns_responses += o.dns_responses;
        nxdomain += o.nxdomain;
        http += o.http;
        http_status += o.http_status;
        http_4xx += o.http_4xx;
        tls += o.tls;
    }
};

// Values kept by tick in ascending tick order, only for ticks that hold
// something. Events arrive mostly in time order, so a new tick is mostly
// appended.
template <class T>
class TickSeries {
  public:
    // The value of `tick`, created when absent; null when it is older than
    // `oldest`.
    T* at(std::int64_t tick, std::int64_t oldest) {
        if (tick < oldest)
            return nullptr;
        if (entries_.empty() || entries_.back().first < tick) {
            entries_.emplace_back(tick, T{});
            return &entries_.back().second;
        }
        auto it = std::lower_bound(
            entries_.begin(), entries_.end(), tick,
            [](const std::pair<std::int64_t, T>& e, std::int64_t t) { return e.first < t; });
        if (it == entries_.end() || it->first != tick)
            it = entries_.emplace(it, tick, T{});
        return &it->second;
    }
    T* find(std::int64_t tick) {
        auto it = std::lower_bound(
            entries_.begin(), entries_.end(), tick,
            [](const std::pair<std::int64_t, T>& e, std::int64_t t) { return e.first < t; });
        return it != entries_.end() && it->first == tick ? &it->second : nullptr;
    }
    template <class F>
    void each(std::int64_t from, std::int64_t to, F&& f) const {
        auto it = std::lower_bound(
            entries_.begin(), entries_.end(), from,
            [](const std::pair<std::int64_t, T>& e, std::int64_t t) { return e.first < t; });
        for (; it != entries_.end() && it->first <= to; ++it)
            f(it->second);
    }
    void drop_before(std::int64_t oldest) {
        std::size_t n = 0;
        while (n < entries_.size() && entries_[n].first < oldest)
            ++n;
        if (n != 0)
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::size_t bytes() const { return entries_.capacity() * sizeof(entries_[0]); }

  private:
    std::vector<std::pair<std::int64_t, T>> entries_;
};

// One value per window, held in place for the usual one or two windows
// (a source and each of its sets hold one of these: an allocation each
// counts when most sources are seen a few times).
template <class T>
class PerWindow {
  public:
    PerWindow() = default;
    explicit PerWindow(std::size_t n) { resize(n); }
    void resize(std::size_t n) {
        n_ = n;
        if (n > kInline)
            heap_.resize(n);
    }
    bool empty() const { return n_ == 0; }
    T& operator[](std::size_t w) { return data()[w]; }
    const T& operator[](std::size_t w) const { return data()[w]; }
    T* begin() { return data(); }
    T* end() { return data() + n_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + n_; }

  private:
    static constexpr std::size_t kInline = 2;
    T* data() { return n_ > kInline ? heap_.data() : inline_.data(); }
    const T* data() const { return n_ > kInline ? heap_.data() : inline_.data(); }

    std::size_t n_ = 0;
    std::array<T, kInline> inline_{};
    std::vector<T> heap_;
};

// A sliding HyperLogLog: for every register and every rank, the latest
// second at which a value of at least that rank fell in the register. The
// register of a window is the highest rank whose latest second lies in it.
class SlidingSketch {
  public:
    static constexpr int kBits = 7;  // 128 registers: standard error 1.04/sqrt(128), about 9%
    static constexpr int kRegisters = 1 << kBits;
    static constexpr int kRanks = 24;  // ranks above saturate (beyond ~2^30 values)

    void add(std::uint64_t hash, std::int64_t second) {
        const std::size_t reg = hash >> (64 - kBits);
        const std::uint64_t rest = (hash << kBits) | (std::uint64_t{1} << (kBits - 1));
        const int rank = std::min(__builtin_clzll(rest) + 1, kRanks);
        const auto stamp = static_cast<std::uint32_t>(second + 1);  // 0: never
        for (int r = 0; r < rank; ++r) {
            std::uint32_t& s = latest_[reg * kRanks + static_cast<std::size_t>(r)];
            s = std::max(s, stamp);
        }
    }

    std::uint64_t estimate(std::int64_t first_second, std::int64_t last_second) const {
        double sum = 0;
        int zeros = 0;
        for (int reg = 0; reg < kRegisters; ++reg) {
            int rank = 0;
            for (int r = kRanks; r >= 1; --r) {
                const std::int64_t s =
                    std::int64_t{latest_[static_cast<std::size_t>(reg * kRanks + r - 1)]} - 1;
                if (s >= first_second && s <= last_second) {
                    rank = r;
                    break;
                }
            }
            sum += std::ldexp(1.0, -rank);
            zeros += rank == 0;
        }
        const double m = kRegisters;
        double e = 0.7213 / (1 + 1.079 / m) * m * m / sum;
        if (e <= 2.5 * m && zeros != 0)
            e = m * std::log(m / zeros);
        return static_cast<std::uint64_t>(std::llround(e));
    }

    static constexpr std::size_t bytes() { return sizeof(std::uint32_t) * kRegisters * kRanks; }

  private:
    std::array<std::uint32_t, kRegisters * kRanks> latest_{};
};

// Seconds by value hash, for the exact distinct counts: open addressing
// with linear probing in one array, so that a new value costs no allocation
// of its own (a node-based map allocates once per value). Hashes are already
// mixed, so their low bits index the slots.
class LatestSeconds {
  public:
    // The second kept for `hash`; null when absent.
    std::int64_t* find(std::uint64_t hash) {
        if (slots_.empty())
            return nullptr;
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            Slot& s = slots_[i];
            if (s.second == kEmpty)
                return nullptr;
            if (s.hash == hash)
                return &s.second;
        }
    }
    // Adds `hash`, which is absent.
    void insert(std::uint64_t hash, std::int64_t second) {
        if ((size_ + 1) * 2 > slots_.size())
            rehash(std::max<std::size_t>(8, slots_.size() * 2));
        place(hash, second);
        ++size_;
    }
    // Keeps the values whose second satisfies `keep`.
    template <class Keep>
    void keep_if(Keep&& keep) {
        std::vector<Slot> old(slots_.size(), Slot{0, kEmpty});
        old.swap(slots_);
        size_ = 0;
        for (const Slot& s : old) {
            if (s.second != kEmpty && keep(s.second)) {
                place(s.hash, s.second);
                ++size_;
            }
        }
    }
    template <class F>
    void each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.second != kEmpty)
                f(s.hash, s.second);
        }
    }
    std::size_t size() const { return size_; }
    void release() {
        std::vector<Slot>().swap(slots_);
        size_ = 0;
    }
    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

  private:
    struct Slot {
        std::uint64_t hash;
        std::int64_t second;
    };
    // No event time is this early: it marks an empty slot.
    static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();

    std::size_t mask() const { return slots_.size() - 1; }
    void place(std::uint64_t hash, std::int64_t second) {
        std::size_t i = hash & mask();
        while (slots_[i].second != kEmpty)
            i = (i + 1) & mask();
        slots_[i] = Slot{hash, second};
    }
    void rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity, Slot{0, kEmpty});
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.second != kEmpty)
                place(s.hash, s.second);
        }
    }

    std::vector<Slot> slots_;  // a power of two, at most half full
    std::size_t size_ = 0;
};

// Distinct values by their latest sighting, for every window at once:
// exact (value -> latest second, and per window the number of values whose
// latest sighting is in each tick) up to `exact` values, a sliding
// sketch past that.
class Distinct {
  public:
    Distinct(std::size_t windows, std::size_t exact) : ticks_(windows), exact_(exact) {}

    void add(std::uint64_t hash, std::int64_t second, const std::vector<Window>& windows,
             const std::vector<std::int64_t>& oldest_ticks, std::int64_t oldest_second) {
        if (sketch_) {
            sketch_->add(hash, second);
            return;
        }
        for (std::size_t w = 0; w < windows.size(); ++w)
            ticks_[w].drop_before(oldest_ticks[w]);
        std::int64_t* latest = latest_.find(hash);
        if (latest == nullptr) {
            if (latest_.size() >= exact_) {
                drop_before(oldest_second, windows, oldest_ticks);
                if (latest_.size() >= exact_) {
                    to_sketch();
                    sketch_->add(hash, second);
                    return;
                }
            }
            latest_.insert(hash, second);
            for (std::size_t w = 0; w < windows.size(); ++w) {
                if (std::uint32_t* n = ticks_[w].at(windows[w].tick_of(second), oldest_ticks[w]))
                    ++*n;
            }
            return;
        }
        if (second <= *latest)
            return;
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const std::int64_t from = windows[w].tick_of(*latest);
            const std::int64_t to = windows[w].tick_of(second);
            if (from == to)
                continue;
            if (std::uint32_t* n = ticks_[w].find(from); n != nullptr && *n != 0)
                --*n;
            if (std::uint32_t* n = ticks_[w].at(to, oldest_ticks[w]))
                ++*n;
        }
        *latest = second;
    }

    std::uint64_t count(std::size_t w, const Window& window, std::int64_t tick) const {
        const std::int64_t first = tick - window.ticks + 1;
        if (sketch_)
            return sketch_->estimate(first * window.tick, (tick + 1) * window.tick - 1);
        std::uint64_t n = 0;
        ticks_[w].each(first, tick, [&](std::uint32_t c) { n += c; });
        return n;
    }

    void drop_before(std::int64_t oldest_second, const std::vector<Window>& windows,
                     const std::vector<std::int64_t>& oldest_ticks) {
        if (sketch_)
            return;
        latest_.keep_if([oldest_second](std::int64_t second) { return second >= oldest_second; });
        for (std::size_t w = 0; w < windows.size(); ++w)
            ticks_[w].drop_before(oldest_ticks[w]);
    }

    std::size_t bytes() const {
        std::size_t b = sizeof(*this) + latest_.bytes();
        for (const auto& t : ticks_)
            b += t.bytes();
        return b + (sketch_ ? SlidingSketch::bytes() : 0);
    }

  private:
    void to_sketch() {
        sketch_ = std::make_unique<SlidingSketch>();
        latest_.each(
            [this](std::uint64_t hash, std::int64_t second) { sketch_->add(hash, second); });
        latest_.release();
        for (auto& t : ticks_)
            t = TickSeries<std::uint32_t>();
    }

    LatestSeconds latest_;
    PerWindow<TickSeries<std::uint32_t>> ticks_;  // by window
    std::size_t exact_;
    std::unique_ptr<SlidingSketch> sketch_;
};

enum Set { kDests, kPorts, kNames, kDomains, kUrls, kSnis, kSets };

struct Destination {
    std::int64_t latest;
    Distinct ports;
};

struct Source {
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();  // seconds
    PerWindow<TickSeries<Counts>> counts;                            // by window
    std::array<std::unique_ptr<Distinct>, kSets> sets;
    std::unordered_map<std::uint64_t, Destination> destinations;
    // At most the earliest `latest` of the destinations: while it is not
    // older than a source's oldest second, no destination can expire, and a
    // full source is not walked for one (a walk per event of a source at
    // the limit cost a quarter of the reading).
    std::int64_t destinations_oldest = std::numeric_limits<std::int64_t>::max();
};

// The features of one window, in column order.
enum Feature {
    kFlows,
    kDestsCount,
    kPortsCount,
    kFailedShare,
    kBytes,
    kDnsQueries,
    kDnsNames,
    kDnsDomains,
    kNxdomainShare,
    kHttpRequests,
    kHttpUrls,
    kHttp4xxShare,
    kTlsHandshakes,
    kTlsSnis,
    kPairPorts,
    kFeatures
};

constexpr struct {
    const char* name;
    CellType type;
} kFeatureNames[kFeatures] = {
    {"src_flows", CellType::u64},          {"src_dests", CellType::u64},
    {"src_ports", CellType::u64},          {"src_failed_share", CellType::f64},
    {"src_bytes", CellType::u64},          {"src_dns_queries", CellType::u64},
    {"src_dns_names", CellType::u64},      {"src_dns_domains", CellType::u64},
    {"src_nxdomain_share", CellType::f64}, {"src_http_requests", CellType::u64},
    {"src_http_urls", CellType::u64},      {"src_http_4xx_share", CellType::f64},
    {"src_tls_handshakes", CellType::u64}, {"src_tls_snis", CellType::u64},
    {"src_dst_ports", CellType::u64},
};

double share(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::string window_name(std::uint32_t seconds) {
    if (seconds % 3600 == 0)
        return std::to_string(seconds / 3600) + "h";
    return std::to_string(seconds) + "s";
}

struct ContextWindows::State {
    std::vector<Window> windows;
    std::int64_t lateness;
    std::int64_t longest;  // seconds a source is kept after its latest event
    std::vector<ContextColumn> columns;
    std::unordered_map<std::string, Source> sources;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();  // seconds, over the log
    std::int64_t next_sweep = std::numeric_limits<std::int64_t>::min();
    std::size_t sweep_size = 1024;
    std::uint64_t late = 0;
    std::uint64_t untimed = 0;
    // Scratch, by window.
    std::vector<std::int64_t> oldest_ticks;
    std::string name;
    // The hashes of recent names' registered domains, by name hash: the
    // suffix list's lookup costs more than the rest of an event.
    struct DomainEntry {
        std::string name;
        std::uint64_t domain = 0;
        bool used = false;
    };
    static constexpr std::size_t kDomainCache = 512;
    std::vector<DomainEntry> domains;  // kDomainCache entries once a name comes

    // The hash of the registered domain of `name` (normalised, its hash
    // `name_hash`).
    std::uint64_t domain_hash(std::uint64_t name_hash) {
        if (name.size() > 253)  // its own domain, no lookup
            return hash_text(registered_domain(name));
        if (domains.empty())
            domains.resize(kDomainCache);
        DomainEntry& e = domains[name_hash & (kDomainCache - 1)];
        if (!e.used || e.name != name) {
            e.name.assign(name);
            e.domain = hash_text(registered_domain(name));
            e.used = true;
        }
        return e.domain;
    }

    // Drops every source whose latest event is older than `longest`
    // seconds before the latest time of the log.
    void sweep() {
        const std::int64_t oldest = latest - longest;
        for (auto it = sources.begin(); it != sources.end();) {
            if (it->second.latest < oldest)
                it = sources.erase(it);
            else
                ++it;
        }
        next_sweep = latest + std::max<std::int64_t>(longest / 4, 1);
        sweep_size = std::max<std::size_t>(1024, sources.size() * 2);
    }

    Distinct& set(Source& source, Set s) {
        if (!source.sets[s])
            source.sets[s] = std::make_unique<Distinct>(windows.size(), kExactDistinct);
        return *source.sets[s];
    }
};

ContextWindows::ContextWindows(const ContextSettings& settings) : state_(new State) {
    State& st = *state_;
    if (settings.windows.empty())
        throw std::invalid_argument("no context window");
    if (settings.lateness > kMaxSeconds)
        throw std::invalid_argument("a lateness longer than 7 days");
    st.lateness = settings.lateness;
    st.longest = 0;
    for (const std::uint32_t w : settings.windows) {
        if (w == 0 || w > kMaxSeconds || (w > kTicksPerWindow && w % kTicksPerWindow != 0))
            throw std::invalid_argument(
                "a context window must be 1 to 60 s or a multiple of 60 s, "
                "at most 7 days: " +
                std::to_string(w));
        for (const Window& other : st.windows) {
            if (other.seconds == w)
                throw std::invalid_argument("a context window given twice: " + std::to_string(w));
        }
        Window window;
        window.seconds = w;
        window.tick = w <= kTicksPerWindow ? 1 : w / kTicksPerWindow;
        window.ticks = w / window.tick;
        window.retention = window.ticks + (st.lateness + window.tick - 1) / window.tick;
        st.windows.push_back(window);
        st.longest = std::max<std::int64_t>(st.longest, w + st.lateness);
    }
    for (const Window& window : st.windows) {
        for (int f = 0; f < kFeatures; ++f)
            st.columns.push_back(ContextColumn{
                std::string("ctx.") + kFeatureNames[f].name + "_" + window_name(window.seconds),
                kFeatureNames[f].type});
    }
    st.oldest_ticks.resize(st.windows.size());
}

ContextWindows::~ContextWindows() = default;

const std::vector<ContextColumn>& ContextWindows::columns() const {
    return state_->columns;
}

void ContextWindows::next(const ContextEvent& event, Cell* row) {
    State& st = *state_;
    const std::size_t width = st.columns.size();
    for (std::size_t c = 0; c < width; ++c) {
        if (st.columns[c].type == CellType::u64)
            row[c].u = 0;
        else
            row[c].f = 0.0;
    }
    std::int64_t second;
    const bool timed =
        (event.kind == EventKind::flow && parse_event_time(event.flow_start, second)) ||
        parse_event_time(event.timestamp, second);
    if (event.src_ip.empty() || !timed) {
        ++st.untimed;
        return;
    }
    if (st.latest != std::numeric_limits<std::int64_t>::min() && second < st.latest - st.lateness)
        ++st.late;
    if (second > st.latest) {
        st.latest = second;
        if (st.latest >= st.next_sweep)
            st.sweep();
    }
    if (st.sources.size() >= st.sweep_size)
        st.sweep();

    st.name.assign(event.src_ip);
    Source& source = st.sources[st.name];
    if (source.counts.empty())
        source.counts.resize(st.windows.size());
    source.latest = std::max(source.latest, second);
    for (std::size_t w = 0; w < st.windows.size(); ++w) {
        const Window& window = st.windows[w];
        st.oldest_ticks[w] = window.tick_of(source.latest) - window.retention + 1;
    }
    const std::int64_t oldest_second = source.latest - st.longest;

    // This event's counts.
    Counts mine;
    switch (event.kind) {
        case EventKind::flow:
            mine.flows = 1;
            mine.failed = event.flow_failed;
            mine.bytes = event.bytes_toserver;
            break;
        case EventKind::dns:
            if (event.dns_query)
                mine.dns_queries = 1;
            else if (!event.dns_rcode.empty()) {
                mine.dns_responses = 1;
                mine.nxdomain = equals_ascii_lower(event.dns_rcode, "nxdomain");
            }
            break;
        case EventKind::http:
            mine.http = 1;
            if (event.http_status > 0 && event.http_status < 1000) {
                mine.http_status = 1;
                mine.http_4xx = event.http_status >= 400 && event.http_status < 500;
            }
            break;
        case EventKind::tls:
            mine.tls = 1;
            break;
        case EventKind::other:
            break;
    }
    for (std::size_t w = 0; w < st.windows.size(); ++w) {
        source.counts[w].drop_before(st.oldest_ticks[w]);
        if (Counts* c = source.counts[w].at(st.windows[w].tick_of(second), st.oldest_ticks[w]))
            c->add(mine);
    }

    // This event's values.
    const auto add = [&](Set s, std::uint64_t hash) {
        st.set(source, s).add(hash, second, st.windows, st.oldest_ticks, oldest_second);
    };
    Distinct* pair = nullptr;
    if (!event.dest_ip.empty()) {
        const std::uint64_t dest = hash_text(event.dest_ip);
        add(kDests, dest);
        if (event.has_dest_port) {
            add(kPorts, mix(event.dest_port + 1));
            auto it = source.destinations.find(dest);
            if (it == source.destinations.end() && source.destinations.size() >= kMaxDestinations &&
                source.destinations_oldest < oldest_second) {
                std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
                for (auto d = source.destinations.begin(); d != source.destinations.end();) {
                    if (d->second.latest < oldest_second) {
                        d = source.destinations.erase(d);
                    } else {
                        earliest = std::min(earliest, d->second.latest);
                        ++d;
                    }
                }
                source.destinations_oldest = earliest;
            }
            if (it == source.destinations.end() && source.destinations.size() < kMaxDestinations) {
                it = source.destinations
                         .emplace(dest,
                                  Destination{second, Distinct(st.windows.size(), kExactPairPorts)})
                         .first;
                source.destinations_oldest = std::min(source.destinations_oldest, second);
            }
            if (it != source.destinations.end()) {
                it->second.latest = std::max(it->second.latest, second);
                it->second.ports.add(mix(event.dest_port + 1), second, st.windows, st.oldest_ticks,
                                     oldest_second);
                pair = &it->second.ports;
            }
        }
    }
    if (event.kind == EventKind::dns && !event.dns_rrname.empty()) {
        normal_name(event.dns_rrname, st.name);
        const std::uint64_t name_hash = hash_text(st.name);
        add(kNames, name_hash);
        add(kDomains, st.domain_hash(name_hash));
    }
    if (event.kind == EventKind::http && !(event.http_url.empty() && event.http_hostname.empty()))
        add(kUrls, hash_text(event.http_url, hash_text(event.http_hostname)));
    if (event.kind == EventKind::tls && !event.tls_sni.empty())
        add(kSnis, hash_text(event.tls_sni));

    // The row.
    for (std::size_t w = 0; w < st.windows.size(); ++w) {
        const Window& window = st.windows[w];
        const std::int64_t tick = window.tick_of(second);
        Counts sum;
        source.counts[w].each(tick - window.ticks + 1, tick, [&](const Counts& c) { sum.add(c); });
        const auto distinct = [&](Set s) -> std::uint64_t {
            return source.sets[s] ? source.sets[s]->count(w, window, tick) : 0;
        };
        Cell* out = row + w * kFeatures;
        out[kFlows].u = sum.flows;
        out[kDestsCount].u = distinct(kDests);
        out[kPortsCount].u = distinct(kPorts);
        out[kFailedShare].f = share(sum.failed, sum.flows);
        out[kBytes].u = sum.bytes;
        out[kDnsQueries].u = sum.dns_queries;
        out[kDnsNames].u = distinct(kNames);
        out[kDnsDomains].u = distinct(kDomains);
        out[kNxdomainShare].f = share(sum.nxdomain, sum.dns_responses);
        out[kHttpRequests].u = sum.http;
        out[kHttpUrls].u = distinct(kUrls);
        out[kHttp4xxShare].f = share(sum.http_4xx, sum.http_status);
        out[kTlsHandshakes].u = sum.tls;
        out[kTlsSnis].u = distinct(kSnis);
        out[kPairPorts].u = pair != nullptr ? pair->count(w, window, tick) : event.has_dest_port;
    }
}

std::uint64_t ContextWindows::late_events() const {
    return state_->late;
}

std::uint64_t ContextWindows::untimed_events() const {
    return state_->untimed;
}

std::size_t ContextWindows::sources() const {
    return state_->sources.size();
}

std::size_t ContextWindows::memory_bytes() const {
    const State& st = *state_;
    std::size_t b = sizeof(State) + st.sources.bucket_count() * sizeof(void*);
    for (const auto& e : st.domains)
        b += sizeof(e) + e.name.capacity();
    for (const auto& [name, source] : st.sources) {
        b += sizeof(Source) + name.capacity() + 2 * sizeof(void*);
        for (const auto& c : source.counts)
            b += c.bytes();
        for (const auto& s : source.sets)
            b += s ? s->bytes() : 0;
        b += source.destinations.bucket_count() * sizeof(void*);
        for (const auto& [dest, d] : source.destinations)
            b += sizeof(dest) + sizeof(d.latest) + 2 * sizeof(void*) + d.ports.bytes();
    }
    return b;
}

}  // namespace netfeat::features
