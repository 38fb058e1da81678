// The context windows: per source, counters in time ticks and distinct
// counts by each value's latest sighting, over every window at once.
#include "features/context.h"

#include "features/domain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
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

// A vector whose first N elements live in place: most sources are seen
// once, and an allocation for each of their series and sets (about 17 for a
// flow's first event) was a fifth of reading the context set.
template <class T, std::size_t N>
class SmallVector {
  public:
    SmallVector() = default;
    SmallVector(SmallVector&& o) noexcept { take(o); }
    SmallVector& operator=(SmallVector&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() { reset(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& back() { return data()[size_ - 1]; }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_)
            grow();
        T* p = new (data() + size_) T(std::forward<Args>(args)...);
        ++size_;
        return *p;
    }
    // Inserts before position `at`.
    T& insert(std::size_t at, T&& value) {
        if (size_ == capacity_)
            grow();
        T* d = data();
        if (at == size_) {
            new (d + size_) T(std::move(value));
        } else {
            new (d + size_) T(std::move(d[size_ - 1]));
            for (std::size_t i = size_ - 1; i > at; --i)
                d[i] = std::move(d[i - 1]);
            d[at] = std::move(value);
        }
        ++size_;
        return d[at];
    }
    void erase_front(std::size_t n) {
        T* d = data();
        for (std::size_t i = n; i < size_; ++i)
            d[i - n] = std::move(d[i]);
        for (std::size_t i = size_ - n; i < size_; ++i)
            d[i].~T();
        size_ -= static_cast<std::uint32_t>(n);
    }
    // Removes element `i`, the last one taking its place.
    void erase_unordered(std::size_t i) {
        T* d = data();
        if (i + 1 != size_)
            d[i] = std::move(d[size_ - 1]);
        d[size_ - 1].~T();
        --size_;
    }
    // The bytes held outside the object.
    std::size_t heap_bytes() const { return heap_ != nullptr ? capacity_ * sizeof(T) : 0; }

  private:
    T* data() { return heap_ != nullptr ? heap_ : reinterpret_cast<T*>(inline_); }
    const T* data() const { return heap_ != nullptr ? heap_ : reinterpret_cast<const T*>(inline_); }
    void grow() {
        const std::size_t capacity = std::max<std::size_t>(2 * capacity_, 4);
        T* heap = static_cast<T*>(::operator new(capacity * sizeof(T)));
        T* d = data();
        for (std::size_t i = 0; i < size_; ++i) {
            new (heap + i) T(std::move(d[i]));
            d[i].~T();
        }
        if (heap_ != nullptr)
            ::operator delete(heap_);
        heap_ = heap;
        capacity_ = static_cast<std::uint32_t>(capacity);
    }
    void reset() {
        T* d = data();
        for (std::size_t i = 0; i < size_; ++i)
            d[i].~T();
        if (heap_ != nullptr)
            ::operator delete(heap_);
        heap_ = nullptr;
        size_ = 0;
        capacity_ = N;
    }
    void take(SmallVector& o) {
        if (o.heap_ != nullptr) {
            heap_ = o.heap_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.heap_ = nullptr;
            o.size_ = 0;
            o.capacity_ = N;
            return;
        }
        T* from = o.data();
        for (std::size_t i = 0; i < o.size_; ++i) {
            new (reinterpret_cast<T*>(inline_) + i) T(std::move(from[i]));
            from[i].~T();
        }
        size_ = o.size_;
        o.size_ = 0;
    }

    T* heap_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = N;
    alignas(T) unsigned char inline_[N * sizeof(T)];
};

// Values kept by tick in ascending tick order, only for ticks that hold
// something. Events arrive mostly in time order, so a new tick is mostly
// appended. The first tick is held in place.
template <class T>
class TickSeries {
  public:
    // The value of `tick`, created when absent; null when it is older than
    // `oldest`.
    T* at(std::int64_t tick, std::int64_t oldest) {
        if (tick < oldest)
            return nullptr;
        const auto t = static_cast<std::uint32_t>(tick);
        if (entries_.empty() || entries_.back().tick < tick)
            return &entries_.emplace_back(Entry{t, T{}}).value;
        const std::size_t i = lower(tick);
        if (i == entries_.size() || entries_[i].tick != tick)
            return &entries_.insert(i, Entry{t, T{}}).value;
        return &entries_[i].value;
    }
    T* find(std::int64_t tick) {
        const std::size_t i = lower(tick);
        return i != entries_.size() && entries_[i].tick == tick ? &entries_[i].value : nullptr;
    }
    template <class F>
    void each(std::int64_t from, std::int64_t to, F&& f) const {
        if (!entries_.empty() && entries_[entries_.size() - 1].tick <= to) {
            // The usual case, an event at or after the latest tick: the
            // window's entries are the last ones, read back from the end
            // (a search would probe the whole series, which the lateness
            // keeps a day long, at a cache miss a probe).
            for (std::size_t i = entries_.size(); i > 0 && entries_[i - 1].tick >= from; --i)
                f(entries_[i - 1].value);
            return;
        }
        for (std::size_t i = lower(from); i < entries_.size() && entries_[i].tick <= to; ++i)
            f(entries_[i].value);
    }
    void drop_before(std::int64_t oldest) {
        std::size_t n = 0;
        while (n < entries_.size() && entries_[n].tick < oldest)
            ++n;
        if (n != 0)
            entries_.erase_front(n);
    }
    std::size_t bytes() const { return entries_.heap_bytes(); }
    // Asks for the entries an event reads (the first, which may expire, and
    // the latest) to be brought to the cache.
    void prefetch() const {
        if (entries_.size() != 0) {
            __builtin_prefetch(entries_.begin());
            __builtin_prefetch(entries_.end() - 1);
        }
    }

  private:
    // Event times are below 2^32 s (parse_event_time), and so are ticks.
    struct Entry {
        std::uint32_t tick;
        T value;
    };
    std::size_t lower(std::int64_t tick) const {
        const Entry* e = std::lower_bound(
            entries_.begin(), entries_.end(), tick,
            [](const Entry& x, std::int64_t t) { return std::int64_t{x.tick} < t; });
        return static_cast<std::size_t>(e - entries_.begin());
    }

    SmallVector<Entry, 1> entries_;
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
            heap_.reset(new T[n]());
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
    T* data() { return n_ > kInline ? heap_.get() : inline_.data(); }
    const T* data() const { return n_ > kInline ? heap_.get() : inline_.data(); }

    std::size_t n_ = 0;
    std::array<T, kInline> inline_{};
    std::unique_ptr<T[]> heap_;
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
// of its own (a node-based map allocates once per value); the first slots
// are held in place. Hashes are already mixed, so their low bits index the
// slots.
class LatestSeconds {
  public:
    LatestSeconds() = default;
    LatestSeconds(LatestSeconds&& o) noexcept { take(o); }
    LatestSeconds& operator=(LatestSeconds&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    LatestSeconds(const LatestSeconds&) = delete;
    LatestSeconds& operator=(const LatestSeconds&) = delete;
    ~LatestSeconds() { release(); }

    // Asks for the slot of `hash` to be brought to the cache.
    void prefetch(std::uint64_t hash) const {
        if (capacity_ != 0)
            __builtin_prefetch(data() + (hash & mask()));
    }
    // The second kept for `hash`; null when absent.
    std::int64_t* find(std::uint64_t hash) {
        if (capacity_ == 0)
            return nullptr;
        Slot* slots = data();
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            Slot& s = slots[i];
            if (s.second == kEmpty)
                return nullptr;
            if (s.hash == hash)
                return &s.second;
        }
    }
    // Adds `hash`, which is absent.
    void insert(std::uint64_t hash, std::int64_t second) {
        if ((size_ + 1) * 2 > capacity_)
            rehash(capacity_ == 0 ? kInline : std::size_t{capacity_} * 2);
        place(hash, second);
        ++size_;
    }
    // Keeps the values whose second satisfies `keep`.
    template <class Keep>
    void keep_if(Keep&& keep) {
        std::vector<Slot> kept;
        kept.reserve(size_);
        each([&](std::uint64_t hash, std::int64_t second) {
            if (keep(second))
                kept.push_back(Slot{hash, second});
        });
        Slot* slots = data();
        std::fill(slots, slots + capacity_, Slot{0, kEmpty});
        size_ = 0;
        for (const Slot& s : kept) {
            place(s.hash, s.second);
            ++size_;
        }
    }
    template <class F>
    void each(F&& f) const {
        const Slot* slots = data();
        for (std::size_t i = 0; i < capacity_; ++i) {
            if (slots[i].second != kEmpty)
                f(slots[i].hash, slots[i].second);
        }
    }
    std::size_t size() const { return size_; }
    void release() {
        if (heap_ != nullptr)
            ::operator delete(heap_);
        heap_ = nullptr;
        capacity_ = 0;
        size_ = 0;
    }
    // The bytes held outside the object.
    std::size_t bytes() const { return heap_ != nullptr ? capacity_ * sizeof(Slot) : 0; }

  private:
    struct Slot {
        std::uint64_t hash;
        std::int64_t second;
    };
    // No event time is this early: it marks an empty slot.
    static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();
    static constexpr std::size_t kInline = 2;

    Slot* data() { return heap_ != nullptr ? heap_ : inline_; }
    const Slot* data() const { return heap_ != nullptr ? heap_ : inline_; }
    std::size_t mask() const { return capacity_ - 1; }
    void place(std::uint64_t hash, std::int64_t second) {
        Slot* slots = data();
        std::size_t i = hash & mask();
        while (slots[i].second != kEmpty)
            i = (i + 1) & mask();
        slots[i] = Slot{hash, second};
    }
    void rehash(std::size_t capacity) {
        Slot* old = data();
        const std::size_t old_capacity = capacity_;
        Slot* heap = nullptr;
        if (capacity > kInline) {
            heap = static_cast<Slot*>(::operator new(capacity * sizeof(Slot)));
            std::fill(heap, heap + capacity, Slot{0, kEmpty});
        } else {
            std::fill(inline_, inline_ + kInline, Slot{0, kEmpty});
        }
        Slot* old_heap = heap_;
        heap_ = heap;
        capacity_ = static_cast<std::uint32_t>(capacity);
        if (old_heap != nullptr || heap != nullptr) {
            // From the inline slots or an older heap into the new heap.
            for (std::size_t i = 0; i < old_capacity; ++i) {
                if (old[i].second != kEmpty)
                    place(old[i].hash, old[i].second);
            }
        }
        if (old_heap != nullptr)
            ::operator delete(old_heap);
    }
    void take(LatestSeconds& o) {
        heap_ = o.heap_;
        capacity_ = o.capacity_;
        size_ = o.size_;
        if (heap_ == nullptr && capacity_ != 0)  // the slots in place, once made
            std::copy(o.inline_, o.inline_ + kInline, inline_);
        o.heap_ = nullptr;
        o.capacity_ = 0;
        o.size_ = 0;
    }

    Slot* heap_ = nullptr;
    std::uint32_t capacity_ = 0;  // a power of two, at most half full
    std::uint32_t size_ = 0;
    Slot inline_[kInline];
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
                // Only a set that holds a value older than `oldest_second`
                // is walked for it: a set at its limit would be walked for
                // every new value.
                if (earliest_ < oldest_second)
                    drop_before(oldest_second, windows, oldest_ticks);
                if (latest_.size() >= exact_) {
                    to_sketch();
                    sketch_->add(hash, second);
                    return;
                }
            }
            latest_.insert(hash, second);
            earliest_ = std::min(earliest_, second);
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

    // Asks for what adding `hash` reads to be brought to the cache.
    void prefetch(std::uint64_t hash) const {
        if (sketch_)
            return;
        latest_.prefetch(hash);
        for (const auto& t : ticks_)
            t.prefetch();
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
        earliest_ = std::numeric_limits<std::int64_t>::max();
        latest_.keep_if([this, oldest_second](std::int64_t second) {
            if (second < oldest_second)
                return false;
            earliest_ = std::min(earliest_, second);
            return true;
        });
        for (std::size_t w = 0; w < windows.size(); ++w)
            ticks_[w].drop_before(oldest_ticks[w]);
    }

    // The bytes held outside the object.
    std::size_t heap_bytes() const {
        std::size_t b = latest_.bytes();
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
    // At most the earliest second of latest_ (values only move later).
    std::int64_t earliest_ = std::numeric_limits<std::int64_t>::max();
    std::unique_ptr<SlidingSketch> sketch_;
};

enum Set { kDests, kPorts, kNames, kDomains, kUrls, kSnis, kSets };

// A destination of a source, for the ports of the pair: its hash and the
// latest second it was seen, apart from its ports, so that looking one up
// and finding the expired ones reads one small array.
struct DestinationKey {
    std::uint64_t hash;
    std::int64_t latest;
};

struct Source {
    explicit Source(std::size_t windows)
        : counts(windows), dests(windows, kExactDistinct), ports(windows, kExactDistinct) {}

    std::string key;                                                 // the source address
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();  // seconds
    PerWindow<TickSeries<Counts>> counts;                            // by window
    // Nearly every event has a destination and a port: those two sets are
    // held in place, the others made when a value comes.
    Distinct dests, ports;
    std::array<std::unique_ptr<Distinct>, kSets - kNames> others;
    // The destinations and their ports, in the same order.
    SmallVector<DestinationKey, 1> destinations;
    SmallVector<Distinct, 1> destination_ports;
    // At most the earliest `latest` of the destinations: while it is not
    // older than a source's oldest second, no destination can expire, and a
    // full source is not walked for one.
    std::int64_t destinations_oldest = std::numeric_limits<std::int64_t>::max();

    // Past kIndexFrom destinations, their positions by hash (position + 1;
    // 0: empty), so that looking one up reads a slot or two rather than the
    // whole array (a scan of 256 was a seventh of reading a log of scans).
    static constexpr std::size_t kIndexFrom = 16;
    static constexpr std::size_t kIndexSlots = 2 * kMaxDestinations;  // a power of two
    std::unique_ptr<std::uint16_t[]> destination_index;

    // The position of destination `hash`, or destinations.size().
    std::size_t find_destination(std::uint64_t hash) const {
        if (!destination_index) {
            std::size_t d = 0;
            while (d < destinations.size() && destinations[d].hash != hash)
                ++d;
            return d;
        }
        for (std::size_t i = hash & (kIndexSlots - 1); destination_index[i] != 0;
             i = (i + 1) & (kIndexSlots - 1)) {
            const std::size_t d = destination_index[i] - 1u;
            if (destinations[d].hash == hash)
                return d;
        }
        return destinations.size();
    }
    // Indexes the destinations again, after some were removed or once there
    // are enough of them.
    void index_destinations() {
        if (destinations.size() < kIndexFrom) {
            destination_index.reset();
            return;
        }
        if (!destination_index)
            destination_index.reset(new std::uint16_t[kIndexSlots]);
        std::fill(destination_index.get(), destination_index.get() + kIndexSlots, 0);
        for (std::size_t d = 0; d < destinations.size(); ++d)
            index_destination(d);
    }
    void index_destination(std::size_t d) {
        std::size_t i = destinations[d].hash & (kIndexSlots - 1);
        while (destination_index[i] != 0)
            i = (i + 1) & (kIndexSlots - 1);
        destination_index[i] = static_cast<std::uint16_t>(d + 1);
    }

    Distinct* set(Set s) {
        return s == kDests ? &dests : s == kPorts ? &ports : others[s - kNames].get();
    }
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
    // The sources: each in a pool that is reused as sources expire, found
    // by the hash of its address in an open-addressed table (a node-based
    // map cost an allocation and a pointer chase per source).
    struct SourceSlot {
        std::uint64_t hash;
        std::uint32_t index;   // in pool, plus 1; 0: empty
        std::uint32_t latest;  // the source's latest second, for the sweep to read here
    };
    std::vector<SourceSlot> table;  // a power of two, at most half full
    std::deque<Source> pool;
    std::vector<std::uint32_t> free_sources;                         // indices in pool
    std::size_t held = 0;                                            // the sources in the table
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
        std::vector<SourceSlot> kept;
        kept.reserve(held);
        for (const SourceSlot& slot : table) {
            if (slot.index == 0)
                continue;
            if (slot.latest < oldest) {
                pool[slot.index - 1] = Source(windows.size());
                free_sources.push_back(slot.index - 1);
            } else {
                kept.push_back(slot);
            }
        }
        std::fill(table.begin(), table.end(), SourceSlot{0, 0, 0});
        for (const SourceSlot& slot : kept)
            place(slot);
        held = kept.size();
        next_sweep = latest + std::max<std::int64_t>(longest / 4, 1);
        sweep_size = std::max<std::size_t>(1024, held * 2);
    }

    SourceSlot& place(const SourceSlot& slot) {
        const std::size_t mask = table.size() - 1;
        std::size_t i = slot.hash & mask;
        while (table[i].index != 0)
            i = (i + 1) & mask;
        table[i] = slot;
        return table[i];
    }

    // The slot of the source of address `key`, made when absent.
    SourceSlot& source(std::string_view key) {
        const std::uint64_t hash = std::hash<std::string_view>{}(key);
        if (!table.empty()) {
            const std::size_t mask = table.size() - 1;
            for (std::size_t i = hash & mask; table[i].index != 0; i = (i + 1) & mask) {
                if (table[i].hash == hash && pool[table[i].index - 1].key == key)
                    return table[i];
            }
        }
        if ((held + 1) * 2 > table.size()) {
            std::vector<SourceSlot> old(std::max<std::size_t>(1024, table.size() * 2),
                                        SourceSlot{0, 0, 0});
            old.swap(table);
            for (const SourceSlot& slot : old) {
                if (slot.index != 0)
                    place(slot);
            }
        }
        std::uint32_t index;
        if (!free_sources.empty()) {
            index = free_sources.back();
            free_sources.pop_back();
        } else {
            index = static_cast<std::uint32_t>(pool.size());
            pool.emplace_back(windows.size());
        }
        pool[index].key.assign(key);
        ++held;
        return place(SourceSlot{hash, index + 1, 0});
    }

    Distinct& set(Source& source, Set s) {
        if (Distinct* d = source.set(s))
            return *d;
        source.others[s - kNames] = std::make_unique<Distinct>(windows.size(), kExactDistinct);
        return *source.others[s - kNames];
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
    if (st.held >= st.sweep_size)
        st.sweep();

    State::SourceSlot& slot = st.source(event.src_ip);
    Source& source = st.pool[slot.index - 1];
    source.latest = std::max(source.latest, second);
    // Event times are below 2^32 s (parse_event_time).
    slot.latest = static_cast<std::uint32_t>(source.latest);
    for (std::size_t w = 0; w < st.windows.size(); ++w) {
        const Window& window = st.windows[w];
        st.oldest_ticks[w] = window.tick_of(source.latest) - window.retention + 1;
    }
    const std::int64_t oldest_second = source.latest - st.longest;

    // What this event reads of its source's state, asked for at once: the
    // record, its sets and their series lie apart in memory, rarely in the
    // cache when many sources are held, and their misses then overlap
    // rather than come one after another.
    const bool has_dest = !event.dest_ip.empty();
    const std::uint64_t dest = has_dest ? hash_text(event.dest_ip) : 0;
    const std::uint64_t port = mix(event.dest_port + 1);
    for (const auto& c : source.counts)
        c.prefetch();
    if (has_dest) {
        source.dests.prefetch(dest);
        if (event.has_dest_port) {
            source.ports.prefetch(port);
            if (source.destination_index)
                __builtin_prefetch(&source.destination_index[dest & (Source::kIndexSlots - 1)]);
            else if (source.destinations.size() != 0)
                __builtin_prefetch(source.destinations.begin());
        }
    }
    // The values of the event's own protocol: a DNS name and its domain, a
    // URL, a server name.
    std::pair<Set, std::uint64_t> own[2];
    std::size_t owns = 0;
    if (event.kind == EventKind::dns && !event.dns_rrname.empty()) {
        normal_name(event.dns_rrname, st.name);
        const std::uint64_t name_hash = hash_text(st.name);
        own[owns++] = {kNames, name_hash};
        own[owns++] = {kDomains, st.domain_hash(name_hash)};
    }
    if (event.kind == EventKind::http && !(event.http_url.empty() && event.http_hostname.empty()))
        own[owns++] = {kUrls, hash_text(event.http_url, hash_text(event.http_hostname))};
    if (event.kind == EventKind::tls && !event.tls_sni.empty())
        own[owns++] = {kSnis, hash_text(event.tls_sni)};
    for (std::size_t i = 0; i < owns; ++i) {
        if (const Distinct* d = source.set(own[i].first))
            d->prefetch(own[i].second);
    }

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
    if (has_dest) {
        add(kDests, dest);
        if (event.has_dest_port) {
            add(kPorts, port);
            std::size_t d = source.find_destination(dest);
            if (d == source.destinations.size() && source.destinations.size() >= kMaxDestinations &&
                source.destinations_oldest < oldest_second) {
                std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
                for (std::size_t i = 0; i < source.destinations.size();) {
                    if (source.destinations[i].latest < oldest_second) {
                        source.destinations.erase_unordered(i);
                        source.destination_ports.erase_unordered(i);
                    } else {
                        earliest = std::min(earliest, source.destinations[i].latest);
                        ++i;
                    }
                }
                source.destinations_oldest = earliest;
                source.index_destinations();
                d = source.destinations.size();
            }
            if (d == source.destinations.size() && source.destinations.size() < kMaxDestinations) {
                source.destinations.emplace_back(DestinationKey{dest, second});
                source.destination_ports.emplace_back(st.windows.size(), kExactPairPorts);
                if (source.destination_index)
                    source.index_destination(d);
                else if (source.destinations.size() == Source::kIndexFrom)
                    source.index_destinations();
                source.destinations_oldest = std::min(source.destinations_oldest, second);
            }
            if (d < source.destinations.size()) {
                source.destinations[d].latest = std::max(source.destinations[d].latest, second);
                Distinct& ports = source.destination_ports[d];
                ports.add(port, second, st.windows, st.oldest_ticks, oldest_second);
                pair = &ports;
            }
        }
    }
    for (std::size_t i = 0; i < owns; ++i)
        add(own[i].first, own[i].second);

    // The row.
    for (std::size_t w = 0; w < st.windows.size(); ++w) {
        const Window& window = st.windows[w];
        const std::int64_t tick = window.tick_of(second);
        Counts sum;
        source.counts[w].each(tick - window.ticks + 1, tick, [&](const Counts& c) { sum.add(c); });
        const auto distinct = [&](Set s) -> std::uint64_t {
            const Distinct* d = source.set(s);
            return d != nullptr ? d->count(w, window, tick) : 0;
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
    return state_->held;
}

std::size_t ContextWindows::memory_bytes() const {
    const State& st = *state_;
    std::size_t b = sizeof(State) + st.table.capacity() * sizeof(State::SourceSlot) +
                    st.pool.size() * sizeof(Source) +
                    st.free_sources.capacity() * sizeof(std::uint32_t);
    for (const auto& e : st.domains)
        b += sizeof(e) + e.name.capacity();
    for (const State::SourceSlot& slot : st.table) {
        if (slot.index == 0)
            continue;
        const Source& source = st.pool[slot.index - 1];
        if (source.key.capacity() > 15)
            b += source.key.capacity() + 1;
        for (const auto& c : source.counts)
            b += c.bytes();
        b += source.dests.heap_bytes() + source.ports.heap_bytes();
        for (const auto& s : source.others)
            b += s ? sizeof(Distinct) + s->heap_bytes() : 0;
        b += source.destinations.heap_bytes() + source.destination_ports.heap_bytes();
        if (source.destination_index)
            b += Source::kIndexSlots * sizeof(std::uint16_t);
        for (const Distinct& d : source.destination_ports)
            b += d.heap_bytes();
    }
    return b;
}

}  // namespace netfeat::features
