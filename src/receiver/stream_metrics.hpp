// The figures a monitoring system scrapes while a receiver runs. Each
// stream's playout clock publishes its own figures in atomics that only it
// writes; a scrape reads them without any lock a clock could wait on. The
// registry's lock guards only its list of streams, which the listener
// touches once per accepted stream and a scrape once per scrape.
#pragma once

#include "analysis/freezes.hpp"
#include "analysis/played_frame.hpp"
#include "analysis/playout_rule.hpp"
#include "analysis/send_times.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Upper bounds of the frame delay buckets, 1 ms to 10 s (a +Inf bucket
// follows): a frame there in time counts in the first.
inline constexpr std::array<uint64_t, 13> DELAY_BUCKET_BOUNDS_NS = {
    1'000'000,   2'000'000,   5'000'000,     10'000'000,    20'000'000,    50'000'000,    100'000'000,
    200'000'000, 500'000'000, 1'000'000'000, 2'000'000'000, 5'000'000'000, 10'000'000'000,
};

// Upper bounds of the player's own lateness buckets, 10 µs to 1 s: on an
// idle machine nearly every frame is in the first few.
inline constexpr std::array<uint64_t, 14> CLOCK_LATE_BUCKET_BOUNDS_NS = {
    10'000,    20'000,     50'000,     100'000,     200'000,     500'000,     1'000'000,
    2'000'000, 5'000'000, 10'000'000, 20'000'000, 50'000'000, 100'000'000, 1'000'000'000,
};

// Upper bounds of the one-way delay buckets: 0 first, where a delay that
// came out negative (the two wall clocks not synchronised) counts, then
// 100 µs to 10 s.
inline constexpr std::array<uint64_t, 17> ONE_WAY_DELAY_BUCKET_BOUNDS_NS = {
    0,          100'000,     200'000,     500'000,       1'000'000,     2'000'000,     5'000'000,
    10'000'000, 20'000'000,  50'000'000,  100'000'000,   200'000'000,   500'000'000,   1'000'000'000,
    2'000'000'000, 5'000'000'000, 10'000'000'000,
};

// Upper bounds of the buckets of a frame's one-way delay above the stream's
// least, 100 µs to 10 s: the first holds the frames that met no queue.
inline constexpr std::array<uint64_t, 16> ONE_WAY_DELAY_VARIATION_BUCKET_BOUNDS_NS = {
    100'000,    200'000,     500'000,     1'000'000,     2'000'000,     5'000'000,     10'000'000,   20'000'000,
    50'000'000, 100'000'000, 200'000'000, 500'000'000,   1'000'000'000, 2'000'000'000, 5'000'000'000, 10'000'000'000,
};

// A DELAYED frame's cause waits for the first frame written after it
// arrived (did TCP retransmit meanwhile?); past this many waiting, the
// oldest is decided on the latest frame, as at the stream's end.
inline constexpr size_t MAX_UNDECIDED_CAUSES = 4096;

// An ended stream's own series are shown this long after its end, so that
// scrapes every 15 s or 30 s see its last figures; then they are folded into
// its receiver's totals, which count every stream, ended or not.
inline constexpr uint64_t METRICS_FOLD_AFTER_NS = 60'000'000'000;
// Of ended streams at most this many are shown, the latest ones: a receiver
// that takes hundreds of short streams a minute keeps its series count flat.
inline constexpr size_t MAX_SHOWN_ENDED_STREAMS = 100;

// Every tag a live page applies adds a receiver's series: at most this many
// tags are shown, the command line's and those most lately used. An older
// tag with no stream playing is folded, figures and ended streams, into the
// command line's tag.
inline constexpr size_t MAX_SHOWN_TAGS = 10;

// Counts per bucket (not cumulative), the last one above every bound.
template <size_t BOUNDS>
struct HistogramCounts {
    std::array<uint64_t, BOUNDS + 1> counts{};
    uint64_t sum_ns = 0;

    uint64_t count() const
    {
        uint64_t total = 0;
        for (uint64_t n : counts) {
            total += n;
        }
        return total;
    }
    void add(const HistogramCounts& other)
    {
        for (size_t i = 0; i < counts.size(); ++i) {
            counts[i] += other.counts[i];
        }
        sum_ns += other.sum_ns;
    }
    bool operator==(const HistogramCounts&) const = default;
};

using DelayHistogram = HistogramCounts<DELAY_BUCKET_BOUNDS_NS.size()>;
using ClockLateHistogram = HistogramCounts<CLOCK_LATE_BUCKET_BOUNDS_NS.size()>;
using OneWayDelayHistogram = HistogramCounts<ONE_WAY_DELAY_BUCKET_BOUNDS_NS.size()>;
using OneWayDelayVariationHistogram = HistogramCounts<ONE_WAY_DELAY_VARIATION_BUCKET_BOUNDS_NS.size()>;

// One stream's figures, or a receiver's added up, as a scrape reads them.
struct PlayoutTotals {
    uint64_t ontime_frames = 0;
    uint64_t delayed_frames = 0;
    uint64_t bytes = 0;
    DelayHistogram delay;            // the link's part: a DELAYED frame's arrival after its slot, 0 when on time
    ClockLateHistogram clock_late;   // how much later yux showed each frame than the playout rule says
    uint64_t freezes = 0;
    uint64_t frozen_ns = 0;
    uint64_t longest_delayed_run_frames = 0;
    uint64_t page_events_missed = 0;
    // UDP streams: frames given up at their deadline, and the packets'
    // counts so far; udp says whether any UDP stream is counted here.
    uint64_t lost_frames = 0;
    bool udp = false;
    uint64_t packets_lost = 0;
    uint64_t packets_duplicated = 0;
    uint64_t packets_reordered = 0;
    // Of the frames that carried send times: the one-way delay (a negative
    // one counts as 0), its rise above the least one-way delay the stream
    // had shown by then, and the DELAYED ones by cause (DelayCause order).
    OneWayDelayHistogram one_way_delay;
    OneWayDelayVariationHistogram one_way_delay_variation;
    std::array<uint64_t, DELAY_CAUSES> delayed_by{};

    // Adds other's counts; the longest run is the longer of the two.
    void add(const PlayoutTotals& other);
    bool operator==(const PlayoutTotals&) const = default;
};

// How a shown stream stands.
enum class StreamPhase { playing, ended, broke_off };

struct StreamSnapshot {
    std::string tag;
    uint64_t stream_idx = 0;
    std::string source;
    StreamPhase phase = StreamPhase::playing;
    PlayoutTotals totals;
};

// A receiver's figures for one tag: every stream it has taken with that tag.
struct ReceiverSnapshot {
    std::string tag;
    PlayoutTotals totals;
    uint64_t streams_started = 0;
    uint64_t streams_ended = 0;   // however they ended
    uint64_t streams_broken = 0;  // of them, those that broke off before their end-of-stream marker
    uint64_t streams_playing = 0;
};

struct MetricsSnapshot {
    std::vector<StreamSnapshot> streams;      // in the order they were taken
    std::vector<ReceiverSnapshot> receivers;  // by tag
};

// One stream's published figures: written by its playout clock alone,
// read by scrapes at any time.
class StreamMetrics {
public:
    StreamMetrics(std::string tag, uint64_t stream_idx, std::string source, FreezeRule rule);

    // A frame the rule decided on, shown by yux at shown_at_ns (the same
    // clock as the decision's times), with what its send times said if it
    // carried any. A DELAYED frame's cause is counted once the first frame
    // written after it arrived has come (or the stream has ended), as the
    // summary decides it.
    void played(const PlayoutDecision& decision, uint64_t size_bytes, uint64_t shown_at_ns,
                const std::optional<SentFacts>& sent = std::nullopt);
    // An event the page was too far behind to take.
    void page_event_missed();
    // A UDP stream's packet counts so far, each a running total.
    void packets(uint64_t lost, uint64_t duplicated, uint64_t reordered);
    // The stream is over, at now_ns; nothing is played after this.
    void ended(StreamEnd end, uint64_t now_ns);

    const std::string& tag() const { return tag_; }
    uint64_t stream_idx() const { return stream_idx_; }
    const std::string& source() const { return source_; }
    StreamPhase phase() const;
    uint64_t ended_ns() const;  // meaningful once phase() is not playing
    PlayoutTotals read() const;

private:
    friend class ReceiverMetrics;
    // Starts afresh as another stream; only while no one else holds it.
    void restart(const std::string& tag, uint64_t stream_idx, const std::string& source, FreezeRule rule);

    template <size_t N>
    struct AtomicHistogram {
        std::array<std::atomic<uint64_t>, N + 1> counts{};
        std::atomic<uint64_t> sum_ns{0};
    };
    static void bump(std::atomic<uint64_t>& counter, uint64_t by = 1)
    {
        // One writer: a plain store of the new value, no locked instruction.
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
    template <size_t N>
    static void record(AtomicHistogram<N>& histogram, const std::array<uint64_t, N>& bounds, uint64_t value_ns);
    template <size_t N>
    static HistogramCounts<N> read(const AtomicHistogram<N>& histogram);
    void sent_times(const PlayoutDecision& decision, const SentFacts& sent);
    // Counts the cause of the oldest DELAYED frame still undecided;
    // retransmitted: TCP's count rose before the frame deciding it.
    void decide_oldest(bool retransmitted);

    // A DELAYED frame whose cause is not decided yet.
    struct Undecided {
        SentFacts sent;
        uint64_t link_late_ns = 0;
        uint64_t carried_idx = 0;  // among the stream's frames with send times
    };

    std::string tag_;
    uint64_t stream_idx_;
    std::string source_;
    // The clock's own state between frames.
    FreezeCounter freezes_;
    uint64_t delayed_run_ = 0;
    std::optional<int64_t> owd_min_ns_;  // the least one-way delay so far
    uint64_t carried_frames_ = 0;
    uint32_t last_retransmissions_ = 0;  // as the latest frame with send times was written
    std::deque<Undecided> undecided_;
    // Published.
    std::atomic<uint64_t> ontime_frames_{0};
    std::atomic<uint64_t> delayed_frames_{0};
    std::atomic<uint64_t> bytes_{0};
    AtomicHistogram<DELAY_BUCKET_BOUNDS_NS.size()> delay_;
    AtomicHistogram<CLOCK_LATE_BUCKET_BOUNDS_NS.size()> clock_late_;
    std::atomic<uint64_t> freezes_count_{0};
    std::atomic<uint64_t> frozen_ns_{0};
    std::atomic<uint64_t> longest_delayed_run_{0};
    std::atomic<uint64_t> page_events_missed_{0};
    std::atomic<uint64_t> lost_frames_{0};
    std::atomic<bool> udp_{false};
    std::atomic<uint64_t> packets_lost_{0};
    std::atomic<uint64_t> packets_duplicated_{0};
    std::atomic<uint64_t> packets_reordered_{0};
    AtomicHistogram<ONE_WAY_DELAY_BUCKET_BOUNDS_NS.size()> one_way_delay_;
    AtomicHistogram<ONE_WAY_DELAY_VARIATION_BUCKET_BOUNDS_NS.size()> one_way_delay_variation_;
    std::array<std::atomic<uint64_t>, DELAY_CAUSES> delayed_by_{};
    std::atomic<uint64_t> ended_ns_{0};
    std::atomic<StreamPhase> phase_{StreamPhase::playing};
};

// Frames of one live run that its pages' own backlogs had no room for: the
// live view counts them as it hands the run's frames on (one writer, never
// a clock), scrapes read them.
class PageMisses {
public:
    void add(uint64_t events)
    {
        count_.store(count_.load(std::memory_order_relaxed) + events, std::memory_order_relaxed);
    }
    uint64_t read() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> count_{0};
};

// Every stream of a receiver process, across the live view's restarts.
class ReceiverMetrics {
public:
    // tag: the command line's, shown with zero counts before any stream.
    ReceiverMetrics(FreezeRule rule, std::string tag);

    // A stream accepted at now_ns; its clock publishes to what is returned.
    // An ended stream shown under the same labels is folded first, so that no
    // two series ever share their labels.
    std::shared_ptr<StreamMetrics> open_stream(const std::string& tag, uint64_t stream_idx, const std::string& source,
                                               uint64_t now_ns);

    // Where a live run with tag counts what its pages miss; once the run lets
    // go of it, its count joins the tag's totals.
    std::shared_ptr<PageMisses> page_misses(const std::string& tag);

    // What a scrape at now_ns shows; folds what has been shown long enough.
    MetricsSnapshot snapshot(uint64_t now_ns);

    // Streams whose own series are shown (playing, or ended not long ago).
    size_t shown_streams();

private:
    struct Folded {
        PlayoutTotals totals;
        uint64_t started = 0;
        uint64_t ended = 0;
        uint64_t broken = 0;
        uint64_t last_used = 0;  // when a stream or a run last took the tag, in uses
        void add(const Folded& other);
    };
    // Marks tag as the latest used; older tags beyond the bound are folded.
    void use_tag(const std::string& tag);
    void fold_old_tags();
    void fold_expired(uint64_t now_ns);
    void fold(size_t index);
    void fold_released_page_misses();

    struct TaggedPageMisses {
        std::string tag;
        std::shared_ptr<PageMisses> misses;
    };

    const FreezeRule rule_;
    const std::string own_tag_;
    std::mutex mutex_;
    uint64_t uses_ = 0;
    std::vector<std::shared_ptr<StreamMetrics>> streams_;
    std::map<std::string, Folded> folded_;
    std::vector<TaggedPageMisses> page_misses_;
    // Folded streams no one holds any more, taken again by new streams: a
    // receiver under churn allocates nothing per stream here once warm, so
    // its heap does not fragment around what it keeps.
    std::vector<std::shared_ptr<StreamMetrics>> spare_;
};

// The Prometheus text exposition (format 0.0.4) of snapshot.
std::string metrics_text(const MetricsSnapshot& snapshot);

// The exposition's content type.
inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
