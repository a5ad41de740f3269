/*
 * Turns the send times that frames carried into figures of one-way delay, sender lateness and
 * round-trip time, and blames DELAYED frames on a cause. send_time_figures works on a whole stream
 * and looks ahead to later frames for a risen retransmission count, while SendTimeLine::judge goes
 * frame by frame with only the frames before. Both end in delay_cause, yet they can differ on the
 * same frame, because the minimum delay and the count they compare with are not the same.
 */
#include "analysis/send_times.hpp"

#include <algorithm>
#include <vector>

namespace {

// Gives 0 for no values. nth_element reorders the vector, so anything that needs the original
// order must be done before this call.
template <typename T>
T nearest_rank(std::vector<T>& values, unsigned p)
{
    if (values.empty()) {
        return 0;
    }
    // The rank is n * p / 100 rounded up: 150 values at p 99 give (14850 + 99) / 100 = 149, the
    // 149th smallest. The least rank of 1 keeps rank - 1 from wrapping at p 0.
    const size_t rank = std::max<size_t>((values.size() * p + 99) / 100, 1);
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(rank - 1), values.end());
    return values[rank - 1];
}

uint64_t positive(int64_t value)
{
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

std::string_view delay_cause_name(DelayCause cause)
{
    switch (cause) {
    case DelayCause::sender:
        return "sender";
    case DelayCause::retransmission:
        return "retransmission";
    case DelayCause::queue:
        return "queue";
    case DelayCause::receiver:
        break;
    }
    return "receiver";
}

// Compares with what delay_cause_name returns, so the spellings live in one place. The enumerators
// must number 0 to DELAY_CAUSES - 1 without gaps; the match is exact, case included.
std::optional<DelayCause> delay_cause_of(std::string_view name)
{
    for (size_t k = 0; k < DELAY_CAUSES; ++k) {
        if (name == delay_cause_name(static_cast<DelayCause>(k))) {
            return static_cast<DelayCause>(k);
        }
    }
    return std::nullopt;
}

// The first test that holds decides. With link_late_ns 10 and nothing unsent, a send_late_ns of 5
// gives sender (5 * 2 >= 10); at 4 the later tests decide, and a retransmission goes before any
// queue delay.
DelayCause delay_cause(const SentFacts& sent, uint64_t link_late_ns, uint64_t owd_above_min_ns, bool retransmitted)
{
    // A write that started late behind unsent bytes was held back by the
    // network, not by the sender.
    if (sent.notsent_bytes == 0 && positive(sent.send_late_ns) * 2 >= link_late_ns) {
        return DelayCause::sender;
    }
    if (retransmitted) {
        return DelayCause::retransmission;
    }
    if (owd_above_min_ns * 2 >= link_late_ns) {
        return DelayCause::queue;
    }
    return DelayCause::receiver;
}

SendTimeFigures send_time_figures(std::span<const PlayedFrame> frames, std::span<const uint64_t> link_late_ns)
{
    SendTimeFigures figures;
    std::vector<size_t> carried;
    for (size_t k = 0; k < frames.size(); ++k) {
        if (frames[k].send_times == SendTimes::carried) {
            carried.push_back(k);
        }
    }
    if (carried.empty()) {
        return figures;
    }
    figures.frames = carried.size();
    // Starts from a real delay and not from 0: the value is signed, and a minimum above 0 would be
    // missed.
    int64_t owd_min_ns = frames[carried.front()].sent.owd_ns;
    for (const size_t k : carried) {
        owd_min_ns = std::min(owd_min_ns, frames[k].sent.owd_ns);
    }
    std::vector<int64_t> owd_ns;
    std::vector<uint64_t> above_min_ns;
    std::vector<uint64_t> late_ns;
    std::vector<uint64_t> rtt_us;
    owd_ns.reserve(carried.size());
    above_min_ns.reserve(carried.size());
    late_ns.reserve(carried.size());
    rtt_us.reserve(carried.size());
    // The first frame written after the current one arrived: arrivals come
    // in order, so it only moves forward.
    size_t after = 0;
    for (size_t c = 0; c < carried.size(); ++c) {
        const PlayedFrame& frame = frames[carried[c]];
        // Never negative, as the minimum was taken over these same frames, so the cast keeps the
        // value.
        const uint64_t above_min = static_cast<uint64_t>(frame.sent.owd_ns - owd_min_ns);
        owd_ns.push_back(frame.sent.owd_ns);
        above_min_ns.push_back(above_min);
        late_ns.push_back(positive(frame.sent.send_late_ns));
        rtt_us.push_back(frame.sent.rtt_us);
        figures.retransmissions = frame.sent.retransmissions;
        // carried[c] is the position in frames and in link_late_ns, c only the position among the
        // carried ones. A frame without a lateness entry still counts in the percentiles but gets
        // no cause.
        if (frame.status != FrameStatus::delayed || carried[c] >= link_late_ns.size()) {
            continue;
        }
        // For a frame written at 0 that arrived at 50, with later ones written at 33, 66 and 100,
        // after stops at the one of 66 and counted moves on to the one of 100.
        const int64_t arrived_wall_ns = static_cast<int64_t>(frame.sent.write_start_wall_ns) + frame.sent.owd_ns;
        after = std::max(after, c + 1);
        while (after + 1 < carried.size() &&
               static_cast<int64_t>(frames[carried[after]].sent.write_start_wall_ns) < arrived_wall_ns) {
            ++after;
        }
        // A frame's count is read before its wait, once the frame before it
        // was written: the first count read after the arrival is that of
        // the frame after the first one written after it.
        size_t counted = after;
        if (after + 1 < carried.size() &&
            static_cast<int64_t>(frames[carried[after]].sent.write_start_wall_ns) >= arrived_wall_ns) {
            ++counted;
        }
        const bool retransmitted =
            counted < carried.size() && frames[carried[counted]].sent.retransmissions > frame.sent.retransmissions;
        const DelayCause cause = delay_cause(frame.sent, link_late_ns[carried[c]], above_min, retransmitted);
        ++figures.delayed_by[static_cast<size_t>(cause)];
    }
    figures.owd_min_ns = owd_min_ns;
    figures.owd_max_ns = *std::max_element(owd_ns.begin(), owd_ns.end());
    figures.owd_var_max_ns = *std::max_element(above_min_ns.begin(), above_min_ns.end());
    figures.send_late_max_ns = *std::max_element(late_ns.begin(), late_ns.end());
    figures.owd_p99_ns = nearest_rank(owd_ns, 99);
    figures.owd_p50_ns = nearest_rank(owd_ns, 50);
    figures.owd_var_p99_ns = nearest_rank(above_min_ns, 99);
    figures.owd_var_p50_ns = nearest_rank(above_min_ns, 50);
    figures.send_late_p99_ns = nearest_rank(late_ns, 99);
    figures.send_late_p50_ns = nearest_rank(late_ns, 50);
    figures.rtt_p99_us = nearest_rank(rtt_us, 99);
    figures.rtt_p50_us = nearest_rank(rtt_us, 50);
    return figures;
}

SendTimeLine::Judged SendTimeLine::judge(const SentFacts& sent, FrameStatus status, uint64_t link_late_ns)
{
    // The minimum takes in this frame first, so the difference below is never negative: delays of
    // 5, 3 and 4 give 0, 0 and 1.
    owd_min_ns_ = owd_min_ns_ ? std::min(*owd_min_ns_, sent.owd_ns) : sent.owd_ns;
    Judged judged{static_cast<uint64_t>(sent.owd_ns - *owd_min_ns_), std::nullopt};
    if (status == FrameStatus::delayed) {
        const bool retransmitted = retransmissions_ && sent.retransmissions > *retransmissions_;
        judged.cause = delay_cause(sent, link_late_ns, judged.owd_var_ns, retransmitted);
    }
    // Stored for every frame, DELAYED or not, and only after the comparison above; stored earlier,
    // the count would be compared with itself.
    retransmissions_ = sent.retransmissions;
    return judged;
}
