/*
 * Counts how streams play and renders the counts as Prometheus metrics text. A stream's clock
 * records into its StreamMetrics, mostly through relaxed atomics, and the stream's end is
 * published last with a release store on the phase. ReceiverMetrics hands these objects out under
 * its mutex, folds finished streams into per-tag totals, and reuses their objects for new streams.
 * A snapshot copies the lists and folded totals under the lock, then reads the live counters
 * without it, phase before figures. metrics_text works on such a snapshot alone, so rendering
 * touches no shared state.
 */
#include "receiver/stream_metrics.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>

namespace {

// Spares beyond what churn needs between two folds are let go.
constexpr size_t MAX_SPARE_STREAMS = 128;

}  // namespace

// Merges another stream's or tag's totals into these. Counts and histograms add up, but the
// longest run takes the larger value: runs of 3 and 5 frames in two streams make 5, not 8, since
// they never joined. The udp flag sticks once set, so one UDP stream among many is enough to show
// the packet and lost-frame series for the sum.
void PlayoutTotals::add(const PlayoutTotals& other)
{
    ontime_frames += other.ontime_frames;
    delayed_frames += other.delayed_frames;
    bytes += other.bytes;
    delay.add(other.delay);
    clock_late.add(other.clock_late);
    freezes += other.freezes;
    frozen_ns += other.frozen_ns;
    longest_delayed_run_frames = std::max(longest_delayed_run_frames, other.longest_delayed_run_frames);
    page_events_missed += other.page_events_missed;
    lost_frames += other.lost_frames;
    udp = udp || other.udp;
    packets_lost += other.packets_lost;
    packets_duplicated += other.packets_duplicated;
    packets_reordered += other.packets_reordered;
    one_way_delay.add(other.one_way_delay);
    one_way_delay_variation.add(other.one_way_delay_variation);
    for (size_t i = 0; i < DELAY_CAUSES; ++i) {
        delayed_by[i] += other.delayed_by[i];
    }
}

StreamMetrics::StreamMetrics(std::string tag, uint64_t stream_idx, std::string source, FreezeRule rule)
    : tag_(std::move(tag)), stream_idx_(stream_idx), source_(std::move(source)), freezes_(rule)
{
}

// Makes a spare object serve a new stream. Whatever the earlier stream left behind has to be
// cleared here, so a counter added to the class needs its reset here too, or the next stream
// starts with old figures. The strings and the plain members are written without synchronisation:
// no one else may hold the object, which fold() checks before it keeps a spare.
void StreamMetrics::restart(const std::string& tag, uint64_t stream_idx, const std::string& source, FreezeRule rule)
{
    tag_ = tag;
    stream_idx_ = stream_idx;
    source_ = source;
    freezes_ = FreezeCounter(rule);
    delayed_run_ = 0;
    owd_min_ns_.reset();
    carried_frames_ = 0;
    last_retransmissions_ = 0;
    undecided_.clear();
    for (std::atomic<uint64_t>* counter :
         {&ontime_frames_, &delayed_frames_, &bytes_, &delay_.sum_ns, &clock_late_.sum_ns, &freezes_count_,
          &frozen_ns_, &longest_delayed_run_, &page_events_missed_, &one_way_delay_.sum_ns,
          &one_way_delay_variation_.sum_ns, &ended_ns_, &lost_frames_, &packets_lost_, &packets_duplicated_,
          &packets_reordered_}) {
        counter->store(0, std::memory_order_relaxed);
    }
    const auto clear = [](auto& counts) {
        for (auto& count : counts) {
            count.store(0, std::memory_order_relaxed);
        }
    };
    clear(delay_.counts);
    clear(clock_late_.counts);
    clear(one_way_delay_.counts);
    clear(one_way_delay_variation_.counts);
    clear(delayed_by_);
    udp_.store(false, std::memory_order_relaxed);
    // Stored last and released, so that whoever reads this phase with acquire also sees the
    // cleared counters.
    phase_.store(StreamPhase::playing, std::memory_order_release);
}

template <size_t N>
void StreamMetrics::record(AtomicHistogram<N>& histogram, const std::array<uint64_t, N>& bounds, uint64_t value_ns)
{
    // lower_bound finds the first bound not below the value, so a value equal to a bound counts
    // within it, as an "le" bucket needs. With bounds 10 and 20, 10 goes to bucket 0, 11 to bucket
    // 1 and 21 to bucket 2, the extra one past the last bound.
    const size_t bucket = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value_ns) - bounds.begin());
    bump(histogram.counts[bucket]);
    bump(histogram.sum_ns, value_ns);
}

template <size_t N>
HistogramCounts<N> StreamMetrics::read(const AtomicHistogram<N>& histogram)
{
    HistogramCounts<N> counts;
    for (size_t i = 0; i < counts.counts.size(); ++i) {
        counts.counts[i] = histogram.counts[i].load(std::memory_order_relaxed);
    }
    counts.sum_ns = histogram.sum_ns.load(std::memory_order_relaxed);
    return counts;
}

// Records one frame the clock has shown or given up as lost. Calls for one stream must not
// overlap: the current run, the freeze counter and the queue of undecided frames are plain state
// beside the atomics.
void StreamMetrics::played(const PlayoutDecision& decision, uint64_t size_bytes, uint64_t shown_at_ns,
                           const std::optional<SentFacts>& sent)
{
    if (decision.status == FrameStatus::ontime) {
        bump(ontime_frames_);
        delayed_run_ = 0;
    } else {
        // A LOST frame stalls the picture as a DELAYED one does: the run
        // goes on through it, as the summary's longest stall counts it.
        bump(decision.status == FrameStatus::lost ? lost_frames_ : delayed_frames_);
        // The longest run is raised while the run still grows, so a scrape in the middle of a
        // stall already sees it. Delayed, lost, delayed, ontime, delayed gives runs of 1, 2, 3, 0,
        // 1 and leaves the longest at 3.
        if (++delayed_run_ > longest_delayed_run_.load(std::memory_order_relaxed)) {
            longest_delayed_run_.store(delayed_run_, std::memory_order_relaxed);
        }
    }
    // A LOST frame's bytes were never all there.
    bump(bytes_, decision.status == FrameStatus::lost ? 0 : size_bytes);
    record(delay_, DELAY_BUCKET_BOUNDS_NS, decision.arrival_late_ns());
    const uint64_t shown_ns = static_cast<uint64_t>(decision.shown_ns);
    // The subtraction is unsigned, so a frame shown before its due time is recorded as 0 instead
    // of wrapping to a huge lateness.
    record(clock_late_, CLOCK_LATE_BUCKET_BOUNDS_NS, shown_at_ns > shown_ns ? shown_at_ns - shown_ns : 0);
    // A copy, because show() changes the counter's figures and the comparison below needs the old
    // count.
    const FreezeFigures before = freezes_.figures();
    freezes_.show(decision.shown_ns);
    const FreezeFigures& after = freezes_.figures();
    if (after.count != before.count) {
        frozen_ns_.store(after.total_ns, std::memory_order_relaxed);
        freezes_count_.store(after.count, std::memory_order_relaxed);
    }
    if (sent) {
        sent_times(decision, *sent);
    }
}

// Takes in a frame that carried send times. It first settles older delayed frames, then records
// its own one-way delay, and joins the queue itself if it was delayed, since its own cause can't
// be known until a later frame reports the sender's retransmission count.
void StreamMetrics::sent_times(const PlayoutDecision& decision, const SentFacts& sent)
{
    // This frame decides the DELAYED frames that arrived before it was
    // written: was TCP's count higher by then?
    const auto arrived_wall_ns = [](const SentFacts& of) {
        // Signed, because the one-way delay spans two wall clocks and can be negative. A frame
        // whose write began at 100 with a delay of 50 arrived at 150: a later frame written at 140
        // leaves it undecided, one written at 160 decides it.
        return static_cast<int64_t>(of.write_start_wall_ns) + of.owd_ns;
    };
    while (!undecided_.empty() &&
           static_cast<int64_t>(sent.write_start_wall_ns) >= arrived_wall_ns(undecided_.front().sent)) {
        decide_oldest(sent.retransmissions > undecided_.front().sent.retransmissions);
    }
    // The minimum takes in this frame before the variation is computed, so the difference below
    // can't be negative. Delays of 30, 25 and 40 give variations of 0, 0 and 15.
    owd_min_ns_ = std::min(owd_min_ns_.value_or(sent.owd_ns), sent.owd_ns);
    record(one_way_delay_, ONE_WAY_DELAY_BUCKET_BOUNDS_NS, sent.owd_ns > 0 ? static_cast<uint64_t>(sent.owd_ns) : 0);
    record(one_way_delay_variation_, ONE_WAY_DELAY_VARIATION_BUCKET_BOUNDS_NS,
           static_cast<uint64_t>(sent.owd_ns - *owd_min_ns_));
    last_retransmissions_ = sent.retransmissions;
    // Numbers the frames with send times, not all frames played; ended() uses it to tell whether a
    // waiting frame was the last of them.
    const uint64_t carried_idx = carried_frames_++;
    if (decision.status == FrameStatus::delayed) {
        undecided_.push_back(Undecided{sent, decision.arrival_late_ns(), carried_idx});
        // Bounds the queue when no later write start passes the oldest frame's arrival. That frame
        // is then decided early, on the newest count known, and as one frame at most was added,
        // deciding one is enough.
        if (undecided_.size() > MAX_UNDECIDED_CAUSES) {
            decide_oldest(last_retransmissions_ > undecided_.front().sent.retransmissions);
        }
    }
}

// Settles the cause of the frame at the front of the queue and counts it. The queue must not be
// empty; a queued frame also guarantees that the minimum is set and is no greater than the frame's
// own delay.
void StreamMetrics::decide_oldest(bool retransmitted)
{
    const Undecided& frame = undecided_.front();
    // Measured against the minimum at the time of deciding, which may be lower than when the frame
    // came: a delay of 40 recorded against a minimum of 25 counts as 20 above it if 20 has been
    // seen since.
    const uint64_t above_min_ns = static_cast<uint64_t>(frame.sent.owd_ns - *owd_min_ns_);
    bump(delayed_by_[static_cast<size_t>(delay_cause(frame.sent, frame.link_late_ns, above_min_ns, retransmitted))]);
    // Popped last, because frame refers to the queue's front element.
    undecided_.pop_front();
}

void StreamMetrics::page_event_missed()
{
    bump(page_events_missed_);
}

// Stores rather than adds, so the caller passes the stream's running totals each time, and the
// lost figure may go down again. The first call also marks the stream as UDP, which makes its
// packet and lost-frame series appear in the metrics text.
void StreamMetrics::packets(uint64_t lost, uint64_t duplicated, uint64_t reordered)
{
    packets_lost_.store(lost, std::memory_order_relaxed);
    packets_duplicated_.store(duplicated, std::memory_order_relaxed);
    packets_reordered_.store(reordered, std::memory_order_relaxed);
    udp_.store(true, std::memory_order_relaxed);
}

// Closes the stream's figures. Nothing may be recorded after this: once the phase is no longer
// playing, the stream can be folded, which reads its counters a single time, and the object can
// then be given to another stream.
void StreamMetrics::ended(StreamEnd end, uint64_t now_ns)
{
    // No frame is written after these: each is decided on the stream's
    // last frame with send times, and the last itself saw no retransmission.
    while (!undecided_.empty()) {
        // The index test singles out the last frame with send times. With three such frames,
        // numbered 0 to 2, frame 2 fails 2 + 1 < 3 and counts as not retransmitted, while frames 0
        // and 1 are compared with the last count.
        decide_oldest(undecided_.front().carried_idx + 1 < carried_frames_ &&
                      last_retransmissions_ > undecided_.front().sent.retransmissions);
    }
    ended_ns_.store(now_ns, std::memory_order_relaxed);
    // Released: whoever sees the stream ended sees its final figures.
    phase_.store(end == StreamEnd::marker ? StreamPhase::ended : StreamPhase::broke_off, std::memory_order_release);
}

StreamPhase StreamMetrics::phase() const
{
    // Pairs with the release in ended(): a caller that sees an ended phase and then reads the
    // figures gets the final ones.
    return phase_.load(std::memory_order_acquire);
}

// Has a meaning only once phase() is seen to be other than playing; until then it holds 0 for a
// restarted stream.
uint64_t StreamMetrics::ended_ns() const
{
    return ended_ns_.load(std::memory_order_relaxed);
}

// Copies the counters one by one. While the stream plays they may come from slightly different
// moments, for instance a frame counted whose bytes are not yet; to get final figures, read
// phase() first and find the stream ended.
PlayoutTotals StreamMetrics::read() const
{
    PlayoutTotals totals;
    totals.ontime_frames = ontime_frames_.load(std::memory_order_relaxed);
    totals.delayed_frames = delayed_frames_.load(std::memory_order_relaxed);
    totals.bytes = bytes_.load(std::memory_order_relaxed);
    totals.delay = read(delay_);
    totals.clock_late = read(clock_late_);
    totals.freezes = freezes_count_.load(std::memory_order_relaxed);
    totals.frozen_ns = frozen_ns_.load(std::memory_order_relaxed);
    totals.longest_delayed_run_frames = longest_delayed_run_.load(std::memory_order_relaxed);
    totals.page_events_missed = page_events_missed_.load(std::memory_order_relaxed);
    totals.lost_frames = lost_frames_.load(std::memory_order_relaxed);
    totals.udp = udp_.load(std::memory_order_relaxed);
    totals.packets_lost = packets_lost_.load(std::memory_order_relaxed);
    totals.packets_duplicated = packets_duplicated_.load(std::memory_order_relaxed);
    totals.packets_reordered = packets_reordered_.load(std::memory_order_relaxed);
    totals.one_way_delay = read(one_way_delay_);
    totals.one_way_delay_variation = read(one_way_delay_variation_);
    for (size_t i = 0; i < DELAY_CAUSES; ++i) {
        totals.delayed_by[i] = delayed_by_[i].load(std::memory_order_relaxed);
    }
    return totals;
}

ReceiverMetrics::ReceiverMetrics(FreezeRule rule, std::string tag) : rule_(rule), own_tag_(std::move(tag))
{
    // Creates the entry for the receiver's own tag, so a snapshot lists it with zeros before any
    // stream has come. It is also where dropped tags are folded, and fold_old_tags() never erases
    // it.
    folded_[own_tag_];
}

// Leaves last_used alone: the sum goes into the receiver's own tag, which is never a candidate for
// folding, so its age doesn't matter.
void ReceiverMetrics::Folded::add(const Folded& other)
{
    totals.add(other.totals);
    started += other.started;
    ended += other.ended;
    broken += other.broken;
}

// Marks the tag as the latest used, creating its entry if it is new, and then trims the tags. The
// mutex must be held. The use counter serves as the clock, so two uses never tie.
void ReceiverMetrics::use_tag(const std::string& tag)
{
    folded_[tag].last_used = ++uses_;
    fold_old_tags();
}

// Merges the least lately used tags into the receiver's own until the number of tags is within the
// cap. Call with the mutex held. The total over all tags stays the same; only the label under
// which old figures are shown changes.
void ReceiverMetrics::fold_old_tags()
{
    while (folded_.size() > MAX_SHOWN_TAGS) {
        // The least lately used tag that is not the command line's and has
        // no stream playing: a playing stream's series keep their tag.
        std::map<std::string, Folded>::iterator oldest = folded_.end();
        for (auto it = folded_.begin(); it != folded_.end(); ++it) {
            const bool playing = std::any_of(streams_.begin(), streams_.end(), [&](const auto& stream) {
                return stream->tag() == it->first && stream->phase() == StreamPhase::playing;
            });
            if (it->first != own_tag_ && !playing &&
                (oldest == folded_.end() || it->second.last_used < oldest->second.last_used)) {
                oldest = it;
            }
        }
        // Every other tag has a stream playing, so the map stays above the cap until a later use
        // of a tag finds one that can go.
        if (oldest == folded_.end()) {
            return;
        }
        // The tag's ended streams must be folded before its entry is merged and erased. Folded
        // later, they would create the tag anew through folded_[stream.tag()].
        for (size_t i = 0; i < streams_.size();) {
            if (streams_[i]->tag() == oldest->first) {
                fold(i);
            } else {
                ++i;
            }
        }
        // Page counters still in use move to the receiver's own tag as well, or their later counts
        // would bring the erased tag back.
        for (TaggedPageMisses& counter : page_misses_) {
            if (counter.tag == oldest->first) {
                counter.tag = own_tag_;
            }
        }
        folded_[own_tag_].add(oldest->second);
        folded_.erase(oldest);
    }
}

// Registers a new stream and returns the object its clock records into. Room is made first by
// folding expired streams, which may also supply the spare object used below.
std::shared_ptr<StreamMetrics> ReceiverMetrics::open_stream(const std::string& tag, uint64_t stream_idx,
                                                            const std::string& source, uint64_t now_ns)
{
    std::lock_guard lock(mutex_);
    fold_expired(now_ns);
    // An ended stream with the same tag, number and source would give two series with identical
    // labels in one scrape, so it is folded as the new one takes its place.
    for (size_t i = 0; i < streams_.size(); ++i) {
        const StreamMetrics& shown = *streams_[i];
        if (shown.phase() != StreamPhase::playing && shown.stream_idx() == stream_idx && shown.tag() == tag &&
            shown.source() == source) {
            fold(i);
            break;
        }
    }
    std::shared_ptr<StreamMetrics> stream;
    if (spare_.empty()) {
        stream = std::make_shared<StreamMetrics>(tag, stream_idx, source, rule_);
    } else {
        stream = std::move(spare_.back());
        spare_.pop_back();
        stream->restart(tag, stream_idx, source, rule_);
    }
    // Listed before use_tag(), because fold_old_tags() looks through streams_ to learn which tags
    // have a stream playing.
    streams_.push_back(stream);
    // Its stream plays: the tag stays.
    use_tag(tag);
    // Counted in the folded totals at once, while the end is counted there only when the stream is
    // folded. Until then snapshot() adds the listed stream as playing or ended, so started equals
    // ended plus playing.
    ++folded_[tag].started;
    return stream;
}

// Moves an ended stream's figures into its tag's totals and takes it off the list. The mutex must
// be held and the stream must not be playing, since it is counted as ended without a check. The
// streams after it shift down by one, so a loop calling this must look at the same index again.
void ReceiverMetrics::fold(size_t index)
{
    const StreamMetrics& stream = *streams_[index];
    Folded& into = folded_[stream.tag()];
    into.totals.add(stream.read());
    ++into.ended;
    if (stream.phase() == StreamPhase::broke_off) {
        ++into.broken;
    }
    // Held here alone (copies are only made under the lock, and its clock
    // has let go): nothing can reach it any more but a new stream.
    if (streams_[index].use_count() == 1 && spare_.size() < MAX_SPARE_STREAMS) {
        // A stream that a snapshot still holds has a higher use count and is not kept as a spare,
        // so a scrape never reads an object already restarted for another stream. The move leaves
        // an empty pointer, which the erase below removes.
        spare_.push_back(std::move(streams_[index]));
    }
    streams_.erase(streams_.begin() + static_cast<ptrdiff_t>(index));
}

// Folds ended streams that are old enough, then the oldest of the rest if too many remain. Playing
// streams are never touched. Needs the mutex.
void ReceiverMetrics::fold_expired(uint64_t now_ns)
{
    std::vector<uint64_t> ended_at;
    for (size_t i = 0; i < streams_.size();) {
        const StreamMetrics& stream = *streams_[i];
        if (stream.phase() == StreamPhase::playing) {
            // The first comparison keeps the unsigned subtraction from wrapping when a stream
            // ended after the caller took now_ns; such a stream counts as fresh.
            ++i;
        } else if (now_ns >= stream.ended_ns() && now_ns - stream.ended_ns() >= METRICS_FOLD_AFTER_NS) {
            fold(i);
        } else {
            ended_at.push_back(stream.ended_ns());
            ++i;
        }
    }
    if (ended_at.size() <= MAX_SHOWN_ENDED_STREAMS) {
        return;
    }
    // The oldest go first: those that ended before the latest ones kept.
    const size_t excess = ended_at.size() - MAX_SHOWN_ENDED_STREAMS;
    // Puts the excess-th smallest end time in its sorted place without sorting the rest. With end
    // times 40, 10, 30 and 20 and two too many, index 1 holds 20, so the streams that ended at 10
    // and 20 are folded.
    std::nth_element(ended_at.begin(), ended_at.begin() + static_cast<ptrdiff_t>(excess - 1), ended_at.end());
    const uint64_t fold_up_to_ns = ended_at[excess - 1];
    // Several streams may share the cutoff time; counting down stops the loop from folding more
    // than the excess.
    size_t to_fold = excess;
    for (size_t i = 0; i < streams_.size() && to_fold > 0;) {
        const StreamMetrics& stream = *streams_[i];
        if (stream.phase() != StreamPhase::playing && stream.ended_ns() <= fold_up_to_ns) {
            fold(i);
            --to_fold;
        } else {
            ++i;
        }
    }
}

// Hands out a counter shared by the caller and the list here. The caller's dropping its pointer is
// the sign that the count is final, so it must keep the pointer for as long as it counts.
std::shared_ptr<PageMisses> ReceiverMetrics::page_misses(const std::string& tag)
{
    auto misses = std::make_shared<PageMisses>();
    std::lock_guard lock(mutex_);
    page_misses_.push_back(TaggedPageMisses{tag, misses});
    use_tag(tag);
    return misses;
}

void ReceiverMetrics::fold_released_page_misses()
{
    // A use count of 1 means only this list still holds the counter. Its count is added to the
    // tag's total in the same pass that removes it, so it is neither lost nor counted twice. A
    // counter held by a running snapshot waits for a later call. Needs the mutex.
    std::erase_if(page_misses_, [this](const TaggedPageMisses& counter) {
        if (counter.misses.use_count() != 1) {
            return false;
        }
        // Its run let go of it (a release): its last count is seen.
        std::atomic_thread_fence(std::memory_order_acquire);
        folded_[counter.tag].totals.page_events_missed += counter.misses->read();
        return true;
    });
}

// Gathers the figures for one scrape. Totals per tag are the folded figures plus those of the
// streams and page counters still listed. Both are copied under a single lock, so a stream is in
// one part or the other, never in both.
MetricsSnapshot ReceiverMetrics::snapshot(uint64_t now_ns)
{
    // These copies keep the streams alive and out of the spares while they are read unlocked, even
    // if another call folds them meanwhile.
    std::vector<std::shared_ptr<StreamMetrics>> shown;
    std::vector<StreamSnapshot> entries;
    std::map<std::string, Folded> folded;
    std::vector<TaggedPageMisses> page_misses;
    {
        // The labels are copied here: a stream's figures are taken again by
        // a new stream once folded and held by no one.
        std::lock_guard lock(mutex_);
        fold_expired(now_ns);
        fold_released_page_misses();
        // Copied after the released counters were folded; copying raises the use counts, so in the
        // other order none would be seen as released.
        page_misses = page_misses_;
        shown = streams_;
        for (const auto& stream : shown) {
            entries.push_back(StreamSnapshot{stream->tag(), stream->stream_idx(), stream->source(), {}, {}});
        }
        folded = folded_;
    }
    // The streams' own figures are read without the lock: a clock never
    // waits, and neither does the listener while a scrape renders.
    MetricsSnapshot snapshot;
    // Keyed by tag, so the receivers come out in tag order from scrape to scrape.
    std::map<std::string, ReceiverSnapshot> receivers;
    for (const auto& [tag, figures] : folded) {
        ReceiverSnapshot& receiver = receivers[tag];
        receiver.tag = tag;
        receiver.totals = figures.totals;
        receiver.streams_started = figures.started;
        receiver.streams_ended = figures.ended;
        receiver.streams_broken = figures.broken;
    }
    for (const TaggedPageMisses& counter : page_misses) {
        receivers[counter.tag].totals.page_events_missed += counter.misses->read();
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        StreamSnapshot& entry = entries[i];
        // The phase first: a stream seen as ended is read with its final figures.
        entry.phase = shown[i]->phase();
        entry.totals = shown[i]->read();
        ReceiverSnapshot& receiver = receivers[entry.tag];
        receiver.tag = entry.tag;
        receiver.totals.add(entry.totals);
        if (entry.phase == StreamPhase::playing) {
            ++receiver.streams_playing;
        } else {
            ++receiver.streams_ended;
            if (entry.phase == StreamPhase::broke_off) {
                ++receiver.streams_broken;
            }
        }
        // Moved last, since the tag and totals are still needed for the receiver's sums above.
        snapshot.streams.push_back(std::move(entry));
    }
    for (auto& [tag, receiver] : receivers) {
        snapshot.receivers.push_back(std::move(receiver));
    }
    return snapshot;
}

// Counts the listed streams, ended ones included until they are folded; it folds none itself.
size_t ReceiverMetrics::shown_streams()
{
    std::lock_guard lock(mutex_);
    return streams_.size();
}

namespace {

void append_number(std::string& out, uint64_t value)
{
    // The largest 64-bit value has 20 digits, so to_chars can't run out of room here and its error
    // code needs no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Nanoseconds as exact decimal seconds: 1500000 is 0.0015, 0 is 0.
void append_seconds(std::string& out, uint64_t ns)
{
    append_number(out, ns / 1'000'000'000);
    uint64_t fraction = ns % 1'000'000'000;
    if (fraction == 0) {
        return;
    }
    char digits[10] = {'.'};
    // Fills all nine places from the right, which keeps the leading zeros: 1500000 becomes
    // ".001500000", and the trimming below leaves ".0015". That loop stops in time because a
    // fraction of zero has already returned.
    for (int i = 9; i >= 1; --i) {
        digits[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    size_t length = 10;
    while (digits[length - 1] == '0') {
        --length;
    }
    out.append(digits, length);
}

// A label value between quotes, with backslash, quote and line feed escaped.
void append_label_value(std::string& out, std::string_view value)
{
    out += '"';
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
}

// Both members are views, so the strings behind them must outlive the label.
struct Label {
    std::string_view name;
    std::string_view value;
};

// name{labels...,extra} (extra: one more label, or none when its name is empty).
void append_series(std::string& out, std::string_view name, const std::vector<Label>& labels, Label extra = {})
{
    out += name;
    out += '{';
    bool first = true;
    const auto append_label = [&](const Label& label) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += label.name;
        out += '=';
        append_label_value(out, label.value);
    };
    for (const Label& label : labels) {
        append_label(label);
    }
    if (!extra.name.empty()) {
        append_label(extra);
    }
    // Ends with the space that separates a series from its value; the caller appends the value and
    // the line feed.
    out += "} ";
}

// Writes the two header lines that go before a family's series. The help text goes out as given,
// without escaping, so it must contain no line feed or backslash.
void append_family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Turns separate bucket counts into the cumulative ones the format asks for: counts of 3, 1 and 2
// are written as 3, 4 and 6. The last, "+Inf", holds every value, and _count reuses that same sum,
// so the two agree even if the stream was recording while it was read.
template <size_t N>
void append_histogram(std::string& out, std::string_view name, const std::vector<Label>& labels,
                      const HistogramCounts<N>& histogram, const std::array<uint64_t, N>& bounds)
{
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    std::string bound;
    for (size_t i = 0; i <= N; ++i) {
        cumulative += histogram.counts[i];
        bound.clear();
        if (i < N) {
            append_seconds(bound, bounds[i]);
        } else {
            bound = "+Inf";
        }
        // The label views the reused bound string, which is fine because append_series() copies
        // the text before the next pass changes it.
        append_series(out, bucket, labels, {"le", bound});
        append_number(out, cumulative);
        out += '\n';
    }
    append_series(out, std::string(name) + "_sum", labels);
    append_seconds(out, histogram.sum_ns);
    out += '\n';
    append_series(out, std::string(name) + "_count", labels);
    append_number(out, cumulative);
    out += '\n';
}

// The figures both a stream and a receiver have, under prefix
// ("yux_" for a stream's, "yux_receiver_" for a receiver's totals).
template <typename Entry>
void append_playout_families(std::string& out, std::string_view prefix, std::string_view whose,
                             const std::vector<Entry>& entries,
                             const std::function<std::vector<Label>(const Entry&)>& labels_of)
{
    const std::string p(prefix);
    const std::string w(whose);
    append_family(out, p + "frames_total", "counter",
                  "Frames played " + w + ", by class: ontime or delayed, and lost for UDP streams.");
    for (const Entry& entry : entries) {
        append_series(out, p + "frames_total", labels_of(entry), {"status", "ontime"});
        append_number(out, entry.totals.ontime_frames);
        out += '\n';
        append_series(out, p + "frames_total", labels_of(entry), {"status", "delayed"});
        append_number(out, entry.totals.delayed_frames);
        out += '\n';
        // Only a UDP stream can lose a frame: TCP streams get no such series.
        if (entry.totals.udp) {
            append_series(out, p + "frames_total", labels_of(entry), {"status", "lost"});
            append_number(out, entry.totals.lost_frames);
            out += '\n';
        }
    }
    // The packets of UDP streams; families only where there are some.
    const bool any_udp = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.totals.udp; });
    // Writes one packet family, picking its figure through a pointer to member. Without any UDP
    // entry even the headers are left out; among mixed entries, the TCP ones are skipped.
    const auto packets = [&](std::string_view name, std::string_view type, std::string_view help,
                             uint64_t PlayoutTotals::*field) {
        if (!any_udp) {
            return;
        }
        append_family(out, p + std::string(name), type, std::string(help) + " " + w + ".");
        for (const Entry& entry : entries) {
            if (entry.totals.udp) {
                append_series(out, p + std::string(name), labels_of(entry));
                append_number(out, entry.totals.*field);
                out += '\n';
            }
        }
    };
    // Lost is a gauge: a packet counted missing falls out of it when it
    // arrives late after all.
    packets("packets_lost", "gauge", "UDP packets sent and not received so far (as the sender numbered them)",
            &PlayoutTotals::packets_lost);
    packets("packets_duplicated_total", "counter", "UDP packets received more than once",
            &PlayoutTotals::packets_duplicated);
    packets("packets_reordered_total", "counter", "UDP packets that arrived after a packet numbered higher",
            &PlayoutTotals::packets_reordered);
    append_family(out, p + "frame_bytes_total", "counter", "Bytes of the frames played " + w + ".");
    for (const Entry& entry : entries) {
        append_series(out, p + "frame_bytes_total", labels_of(entry));
        append_number(out, entry.totals.bytes);
        out += '\n';
    }
    append_family(out, p + "frame_delay_seconds", "histogram",
                  "The link's delay of each frame played " + w +
                      ": how long after its slot a DELAYED frame arrived, 0 for an ONTIME one.");
    for (const Entry& entry : entries) {
        append_histogram(out, p + "frame_delay_seconds", labels_of(entry), entry.totals.delay, DELAY_BUCKET_BOUNDS_NS);
    }
    // Only where frames carried send times: other streams (other senders,
    // tiny frames) add no series of them.
    append_family(out, p + "frame_one_way_delay_seconds", "histogram",
                  "One-way delay of each frame with send times played " + w +
                      ": its last byte's arrival less the start of its write, on the two wall clocks (0 when "
                      "negative).");
    for (const Entry& entry : entries) {
        if (entry.totals.one_way_delay.count() > 0) {
            append_histogram(out, p + "frame_one_way_delay_seconds", labels_of(entry), entry.totals.one_way_delay,
                             ONE_WAY_DELAY_BUCKET_BOUNDS_NS);
        }
    }
    append_family(out, p + "frame_one_way_delay_variation_seconds", "histogram",
                  "How far each frame's one-way delay rose above its stream's least so far, " + w + ".");
    for (const Entry& entry : entries) {
        if (entry.totals.one_way_delay.count() > 0) {
            append_histogram(out, p + "frame_one_way_delay_variation_seconds", labels_of(entry),
                             entry.totals.one_way_delay_variation, ONE_WAY_DELAY_VARIATION_BUCKET_BOUNDS_NS);
        }
    }
    append_family(out, p + "delayed_frames_total", "counter",
                  "DELAYED frames with send times " + w +
                      ", by cause: sender, retransmission, queue or receiver.");
    for (const Entry& entry : entries) {
        if (entry.totals.one_way_delay.count() == 0) {
            continue;
        }
        // All causes are written, those at zero too, once an entry has had a frame with send
        // times, so a cause's series exists before its first count.
        for (size_t cause = 0; cause < DELAY_CAUSES; ++cause) {
            append_series(out, p + "delayed_frames_total", labels_of(entry),
                          {"cause", delay_cause_name(static_cast<DelayCause>(cause))});
            append_number(out, entry.totals.delayed_by[cause]);
            out += '\n';
        }
    }
    append_family(out, p + "freezes_total", "counter", "Gaps between shown frames long enough to be freezes, " + w + ".");
    for (const Entry& entry : entries) {
        append_series(out, p + "freezes_total", labels_of(entry));
        append_number(out, entry.totals.freezes);
        out += '\n';
    }
    append_family(out, p + "frozen_seconds_total", "counter", "The freezes' gaps added up, " + w + ".");
    for (const Entry& entry : entries) {
        append_series(out, p + "frozen_seconds_total", labels_of(entry));
        append_seconds(out, entry.totals.frozen_ns);
        out += '\n';
    }
    append_family(out, p + "longest_delayed_run_frames", "gauge",
                  "The longest run of consecutive DELAYED frames " + w + ".");
    for (const Entry& entry : entries) {
        append_series(out, p + "longest_delayed_run_frames", labels_of(entry));
        append_number(out, entry.totals.longest_delayed_run_frames);
        out += '\n';
    }
}

}  // namespace

// Renders the whole page: the playout families per stream, the same families per receiver under
// another prefix, then the families that exist per receiver only. It reads nothing but the
// snapshot.
std::string metrics_text(const MetricsSnapshot& snapshot)
{
    std::string out;
    // Labels hold views, so the stream numbers need strings that last until the text is done; a
    // temporary made inside stream_labels would be gone by the time its label is written.
    std::vector<std::string> stream_numbers;
    stream_numbers.reserve(snapshot.streams.size());
    for (const StreamSnapshot& stream : snapshot.streams) {
        stream_numbers.push_back(std::to_string(stream.stream_idx));
    }
    const std::function<std::vector<Label>(const StreamSnapshot&)> stream_labels = [&](const StreamSnapshot& stream) {
        // The index comes from the element's address, so the argument must be a reference into
        // snapshot.streams itself. Passing a copy would give a meaningless index.
        const size_t index = static_cast<size_t>(&stream - snapshot.streams.data());
        return std::vector<Label>{{"tag", stream.tag}, {"stream", stream_numbers[index]}, {"source", stream.source}};
    };
    const std::function<std::vector<Label>(const ReceiverSnapshot&)> receiver_labels =
        [](const ReceiverSnapshot& receiver) { return std::vector<Label>{{"tag", receiver.tag}}; };

    append_playout_families(out, "yux_", "in this stream", snapshot.streams, stream_labels);
    append_family(out, "yux_stream_up", "gauge", "1 while the stream plays, 0 once it has ended.");
    for (const StreamSnapshot& stream : snapshot.streams) {
        append_series(out, "yux_stream_up", stream_labels(stream));
        out += stream.phase == StreamPhase::playing ? "1\n" : "0\n";
    }

    append_playout_families(out, "yux_receiver_", "by every stream of the receiver with this tag", snapshot.receivers,
                            receiver_labels);
    append_family(out, "yux_clock_late_seconds", "histogram",
                  "The player's own lateness: how much later yux showed each frame than the playout rule says.");
    for (const ReceiverSnapshot& receiver : snapshot.receivers) {
        append_histogram(out, "yux_clock_late_seconds", receiver_labels(receiver), receiver.totals.clock_late,
                         CLOCK_LATE_BUCKET_BOUNDS_NS);
    }
    const auto counter = [&](std::string_view name, std::string_view type, std::string_view help,
                             uint64_t ReceiverSnapshot::*field) {
        append_family(out, name, type, help);
        for (const ReceiverSnapshot& receiver : snapshot.receivers) {
            append_series(out, name, receiver_labels(receiver));
            append_number(out, receiver.*field);
            out += '\n';
        }
    };
    // Written out by hand because this figure lies inside totals, which the counter helper's
    // pointer to a ReceiverSnapshot member doesn't reach.
    append_family(out, "yux_page_events_missed_total", "counter",
                  "Played frames a live page was too far behind to be sent (they are in the CSV).");
    for (const ReceiverSnapshot& receiver : snapshot.receivers) {
        append_series(out, "yux_page_events_missed_total", receiver_labels(receiver));
        append_number(out, receiver.totals.page_events_missed);
        out += '\n';
    }
    counter("yux_streams_started_total", "counter", "Streams accepted.", &ReceiverSnapshot::streams_started);
    counter("yux_streams_ended_total", "counter", "Streams that have ended, however they ended.",
            &ReceiverSnapshot::streams_ended);
    counter("yux_streams_broken_total", "counter",
            "Streams that broke off before their end-of-stream marker (counted in the ended ones too).",
            &ReceiverSnapshot::streams_broken);
    counter("yux_streams_playing", "gauge", "Streams playing now.", &ReceiverSnapshot::streams_playing);
    return out;
}
