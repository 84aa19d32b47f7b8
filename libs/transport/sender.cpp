/*
 * Cuts encoded video frames into datagrams, keeps recent frames for resending, and answers what
 * the device sends back. send gives a frame its id and history entry, then transmits its fragments
 * and, when the FEC policy asks, parity; poll_feedback takes one datagram and hands NACKs to
 * resend, which looks in that same history. Receiver reports set the round trip, target rate and
 * loss judgement that later resends, keyframe decisions and frames depend on. The methods meet in
 * state_, so sending code copies out what it needs under state_mutex_, unlocks, and only then uses
 * the channel.
 */
#include "transport/sender.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <utility>

namespace transport::sender {
namespace {

using protocol::video::ClockEcho;
using protocol::video::Datagram;
using protocol::video::Fragment;
using protocol::video::Parity;

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kSecond = 1'000'000;
// Marks a fragment that was never resent. It has to be tested for explicitly, because since(now,
// kNever) is 0 and would read as "resent just now".
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// One more than the largest datagram, so an oversized one does not decode.
constexpr std::size_t kReceiveBuffer = datagram::kMaxDatagram + 1;
constexpr double kMinBudgetBytes = 19'200;
constexpr std::uint64_t kUnknownRoundTripUs = 50 * kMs;

// Clamps to 0 instead of wrapping. An arrival time is read before the state lock is taken, so
// another thread may have stored a later time by then, and a plain unsigned subtraction would turn
// that into a huge age.
std::uint64_t since(std::uint64_t now_us, std::uint64_t then_us) {
  return now_us > then_us ? now_us - then_us : 0;
}

// Sequences are compared modulo 2^32: newer when 1 .. 2^31 - 2 ahead.
bool is_newer(std::uint32_t next, std::uint32_t last) {
  // Unsigned subtraction carries the comparison across the wrap: next 0 after last 4,294,967,295
  // is 1 ahead and newer, while an equal sequence is 0 ahead and not.
  const std::uint32_t ahead = next - last;
  return ahead >= 1 && ahead <= 2'147'483'646u;
}

// resend_share_percent of the target, in bytes per second.
double resend_share(std::uint32_t target_kbps, std::uint32_t percent) {
  // With a target of 8000 kbps and 25 percent: 8000 * 1000 / 8 = 1,000,000 bytes per second, of
  // which 250,000 may go to resends.
  return static_cast<double>(target_kbps) * 1000.0 / 8.0 * static_cast<double>(percent) / 100.0;
}

// The budget holds at most 0.2 seconds of the share, so a quiet spell cannot save up a large
// burst. A share of 250,000 gives 50,000 bytes; below a share of 96,000 the floor of 19,200 takes
// over, so low rates can still resend several fragments.
double budget_cap(double share_bytes_per_s) { return std::max(0.2 * share_bytes_per_s, kMinBudgetBytes); }

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of the output.
// A new counter has to be added here by hand.
nlohmann::ordered_json to_json(const SenderStats& s) {
  nlohmann::ordered_json j;
  j["frames"] = s.frames;
  j["fragments"] = s.fragments;
  j["payload_bytes"] = s.payload_bytes;
  j["fragments_resent"] = s.fragments_resent;
  j["nacks"] = s.nacks;
  j["nacks_too_old"] = s.nacks_too_old;
  j["resends_over_budget"] = s.resends_over_budget;
  j["resends_suppressed"] = s.resends_suppressed;
  j["keyframe_requests"] = s.keyframe_requests;
  j["keyframe_requests_stale"] = s.keyframe_requests_stale;
  j["keyframe_requests_deferred"] = s.keyframe_requests_deferred;
  j["reports_ignored"] = s.reports_ignored;
  j["display_reports"] = s.display_reports;
  j["ignored"] = s.ignored;
  j["parity_datagrams"] = s.parity_datagrams;
  j["parity_bytes"] = s.parity_bytes;
  j["frames_with_parity"] = s.frames_with_parity;
  j["pointer_datagrams"] = s.pointer_datagrams;
  j["rate"] = congestion::to_json(s.rate);
  return j;
}

VideoSender::State::State(const SenderConfig& config, std::uint64_t now_us)
    : rate(config.rate, now_us), budget_refilled_us(now_us), fec(config.fec) {
  // The resend budget starts full, so the first NACK need not wait for a refill. It is set in the
  // body because it needs the target of the already built rate controller.
  budget_bytes = budget_cap(resend_share(rate.target_kbps(), config.resend_share_percent));
}

VideoSender::VideoSender(std::unique_ptr<datagram::DatagramChannel> channel, std::uint32_t session_id,
                         clock::MonotonicClock clock, const SenderConfig& config)
    : clock_(std::move(clock)),
      channel_(std::move(channel)),
      config_(config),
      session_id_(session_id),
      state_(config, clock_.now_us()) {
  // state_ above reads clock_, which works because clock_ is declared first in the class and so is
  // initialized first; the clock parameter has been moved from by then.
  send_buffer_.reserve(datagram::kMaxDatagram);
  groups_.reserve(protocol::video::kMaxFragmentCount / fec::kMinFixedGroup);
}

base::Result<void, TransportError> VideoSender::send_fragment(const SentFrame& frame, std::uint16_t index,
                                                              base::Bytes& buffer) {
  // index must be below fragment_count(), or the subtraction on the next line wraps. A 3000-byte
  // frame has 3 fragments: index 2 begins at 2308 and carries the last 692 bytes. The payload is
  // only a view into frame.data, so the frame must outlive the encoding.
  const std::size_t begin = std::size_t{index} * kFragmentPayload;
  const std::size_t length = std::min(kFragmentPayload, frame.data.size() - begin);
  const Datagram datagram{session_id_,
                          Fragment{.frame_id = frame.id,
                                   .keyframe = frame.keyframe,
                                   .capture_us = frame.capture_us,
                                   .fragment_index = index,
                                   .fragment_count = frame.fragment_count(),
                                   .payload = base::ByteSpan(frame.data).subspan(begin, length)}};
  if (auto encoded = protocol::video::encode_datagram(datagram, buffer); !encoded.ok()) {
    return base::Err{TransportError::protocol(encoded.error())};
  }
  return channel_->send(buffer);
}

base::Result<void, TransportError> VideoSender::send(EncodedFrame frame) {
  const std::size_t length = frame.data.size();
  if (length == 0 || length > kMaxFrameBytes) {
    return base::Err{TransportError::frame_too_large(length, kMaxFrameBytes)};
  }
  auto sent = std::make_shared<SentFrame>();
  sent->data = std::move(frame.data);
  sent->capture_us = frame.capture_us;
  sent->keyframe = frame.keyframe;

  std::optional<std::uint16_t> group_size;
  {
    std::lock_guard lock(state_mutex_);
    const std::uint64_t now = clock_.now_us();
    // The id is taken under the same lock as the push into the history, which keeps history ids
    // consecutive even with concurrent senders; resend finds entries by that.
    sent->id = state_.next_frame_id++;
    if (sent->keyframe) {
      // An unrequested keyframe also restarts the minimum interval and settles a pending request,
      // since it gives the device what it asked for.
      state_.keyframe_granted_us = now;
      state_.keyframe_sent_us = now;
      state_.keyframe_sent_bytes = length;
      keyframe_requested_.store(false);
    }
    // The entry goes in before the first fragment is sent, so a NACK that arrives while the frame
    // is still going out already finds it.
    state_.history.push_back(HistoryEntry{sent, now, {}, 0});
    state_.history_bytes += length;
    // Either limit evicts the oldest frames first. A frame larger than history_bytes evicts even
    // itself, but `sent` still owns the data, so it can be transmitted; it just cannot be resent.
    while (state_.history.size() > config_.history_frames || state_.history_bytes > config_.history_bytes) {
      state_.history_bytes -= state_.history.front().frame->data.size();
      state_.history.pop_front();
    }
    state_.rate.add_sent_bytes(length);
    group_size = state_.fec.group(now);
  }

  std::optional<TransportError> error;
  std::uint64_t fragments_sent = 0;
  std::uint64_t parity_sent = 0;
  {
    // Held for the whole frame because the buffer, parity and group list are reused between
    // frames. It also keeps the datagrams of two send calls from mixing. The state lock is already
    // released, so feedback can be handled meanwhile.
    std::lock_guard lock(send_mutex_);
    const std::uint16_t count = sent->fragment_count();
    for (std::uint16_t i = 0; i < count; ++i) {
      if (auto r = send_fragment(*sent, i, send_buffer_); !r.ok()) {
        error = std::move(r).error();
        break;
      }
      ++fragments_sent;
    }
    // Parity follows only when all fragments went out and the policy gave a group size for this
    // frame.
    if (!error && group_size) {
      fec::parity_groups(count, *group_size, groups_);
      for (const fec::ParityGroup& g : groups_) {
        fec::group_parity(sent->data, g, parity_);
        const Datagram datagram{session_id_, Parity{.frame_id = sent->id,
                                                    .fragment_count = count,
                                                    .group_first = g.first,
                                                    .group_size = g.size,
                                                    .length_xor = parity_.length_xor,
                                                    .payload = parity_.payload}};
        if (auto encoded = protocol::video::encode_datagram(datagram, send_buffer_); !encoded.ok()) {
          error = TransportError::protocol(encoded.error());
          break;
        }
        if (auto r = channel_->send(send_buffer_); !r.ok()) {
          error = std::move(r).error();
          break;
        }
        ++parity_sent;
      }
    }
  }

  {
    // Reached after an error too, so the fragments and parity sent before it are counted before
    // the error is returned.
    std::lock_guard lock(state_mutex_);
    SenderStats& c = state_.counters;
    c.frames += 1;
    c.fragments += fragments_sent;
    c.payload_bytes += length;
    if (parity_sent > 0) {
      c.parity_datagrams += parity_sent;
      c.parity_bytes += parity_sent * fec::kParityPayload;
      c.frames_with_parity += 1;
    }
  }
  if (error) return base::Err{std::move(*error)};
  return base::ok;
}

// True at once when no keyframe was granted or sent yet. After that the interval, 500 ms by
// default, runs from the later of the last grant and the last keyframe sent.
bool VideoSender::keyframe_due(std::uint64_t now_us) const {
  return !state_.keyframe_granted_us ||
         since(now_us, *state_.keyframe_granted_us) >= static_cast<std::uint64_t>(config_.min_keyframe_interval.count());
}

bool VideoSender::request_is_stale(std::uint64_t now_us) const {
  if (!state_.keyframe_sent_us) return false;
  // A request sent before the device could have seen the last keyframe
  // crossed it on the way.
  const std::uint64_t round_trip = std::min(state_.round_trip_us.value_or(kUnknownRoundTripUs), kSecond);
  // Time to send the keyframe at the target rate: bytes * 8 bits over kbps * 1000 bits per second,
  // in microseconds. 100,000 bytes at 8000 kbps take 100,000 us; with no known round trip,
  // requests are then stale for 50 + 100 + 100 = 250 ms. The max avoids dividing by zero.
  const std::uint64_t transfer_us = state_.keyframe_sent_bytes * 8000 / std::max<std::uint32_t>(state_.rate.target_kbps(), 1);
  return since(now_us, *state_.keyframe_sent_us) < round_trip + 100 * kMs + transfer_us;
}

bool VideoSender::take_keyframe_request() {
  // Reading the atomic first spares the usual call, with no request pending, the state lock.
  if (!keyframe_requested_.load()) return false;
  std::lock_guard lock(state_mutex_);
  const std::uint64_t now = clock_.now_us();
  // The flag stays set here, so a request that comes too early is granted by a later call once the
  // interval has passed.
  if (!keyframe_due(now)) return false;
  state_.keyframe_granted_us = now;
  keyframe_requested_.store(false);
  return true;
}

std::uint32_t VideoSender::frame_rate_divisor() const {
  std::lock_guard lock(state_mutex_);
  return state_.rate.frame_rate_divisor();
}

std::uint32_t VideoSender::target_kbps() const {
  std::lock_guard lock(state_mutex_);
  return state_.rate.target_kbps();
}

std::optional<protocol::video::DisplayReport> VideoSender::display_report() const {
  std::lock_guard lock(state_mutex_);
  return state_.display_report;
}

std::optional<std::uint64_t> VideoSender::last_heard_us() const {
  std::lock_guard lock(state_mutex_);
  return state_.last_heard_us;
}

base::Result<std::optional<Feedback>, TransportError> VideoSender::poll_feedback(std::chrono::microseconds timeout) {
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  auto received = channel_->recv(buffer, timeout);
  if (!received.ok()) return base::Err{std::move(received).error()};
  if (!received->has_value()) return std::optional<Feedback>();
  // Taken straight after recv, before decoding and waiting for locks, so that ages and the clock
  // echo count from the arrival.
  const std::uint64_t arrival_us = clock_.now_us();

  const auto decoded = protocol::video::decode_datagram(std::span(buffer).first(**received));
  const auto ignore = [&]() -> std::optional<Feedback> {
    std::lock_guard lock(state_mutex_);
    ++state_.counters.ignored;
    return Feedback{Feedback::Ignored{}};
  };
  if (!decoded.ok() || decoded->session_id != session_id_) return ignore();

  // Stores the time for handled feedback but not for an Ignored result, such as an out-of-order
  // report. Like `ignore`, it takes state_mutex_, which is not recursive, so neither may be called
  // with that lock held.
  const auto heard = [&](Feedback feedback) -> std::optional<Feedback> {
    if (!feedback.is<Feedback::Ignored>()) {
      std::lock_guard lock(state_mutex_);
      state_.last_heard_us = arrival_us;
    }
    return feedback;
  };

  using namespace protocol::video;
  const DatagramBody& body = decoded->body;
  if (const auto* nack = std::get_if<Nack>(&body)) {
    channel_->confirm_peer();
    auto resent = resend(*nack, arrival_us);
    if (!resent.ok()) return base::Err{std::move(resent).error()};
    return heard(*resent);
  }
  if (std::holds_alternative<KeyframeRequest>(body)) {
    channel_->confirm_peer();
    return heard(keyframe_request(arrival_us));
  }
  if (const auto* probe = std::get_if<ClockProbe>(&body)) {
    channel_->confirm_peer();
    // host_sent_us is read afresh just before encoding, so the two host times bracket the time the
    // probe spent here.
    const Datagram echo{session_id_, ClockEcho{.probe_id = probe->probe_id,
                                               .device_time = probe->device_time,
                                               .host_received_us = arrival_us,
                                               .host_sent_us = clock_.now_us()}};
    base::Bytes out;
    if (auto encoded = encode_datagram(echo, out); !encoded.ok()) {
      return base::Err{TransportError::protocol(encoded.error())};
    }
    if (auto sent = channel_->send(out); !sent.ok()) return base::Err{std::move(sent).error()};
    return heard(Feedback{Feedback::ProbeAnswered{}});
  }
  if (const auto* report = std::get_if<Report>(&body)) {
    channel_->confirm_peer();
    return heard(on_report(*report, arrival_us));
  }
  if (const auto* display = std::get_if<DisplayReport>(&body)) {
    channel_->confirm_peer();
    // The lock stays held to the end of this branch, so last_heard_us is written directly; calling
    // heard here would lock the mutex twice.
    std::lock_guard lock(state_mutex_);
    if (state_.display_report && !is_newer(display->sequence, state_.display_report->sequence)) {
      ++state_.counters.reports_ignored;
      return Feedback{Feedback::Ignored{}};
    }
    state_.display_report = *display;
    ++state_.counters.display_reports;
    state_.last_heard_us = arrival_us;
    return Feedback{Feedback::DisplayReported{}};
  }
  // Fragment, clock echo, parity and pointer travel the other way.
  return ignore();
}

base::Result<Feedback, TransportError> VideoSender::resend(const protocol::video::Nack& nack, std::uint64_t now_us) {
  std::shared_ptr<const SentFrame> frame;
  std::bitset<protocol::video::kMaxFragmentCount> chosen;
  {
    std::lock_guard lock(state_mutex_);
    ++state_.counters.nacks;
    const std::optional<std::uint64_t> rtt = state_.round_trip_us;
    // Older frames are not worth resending, as the device would have given up on them. Before the
    // first report this is 50 + 150 = 200 ms, counted from the original send.
    const std::uint64_t age_limit_us =
        std::min(rtt.value_or(kUnknownRoundTripUs), kSecond) + std::uint64_t{state_.frame_timeout_ms} * kMs;
    // Least time between two resends of the same fragment, so that repeated NACKs do not duplicate
    // one still on its way. A round trip of 40 ms gives 20 ms, one of 6 ms is raised to 5 ms, and
    // an unknown one gives 10 ms.
    const std::uint64_t spacing_us = rtt ? std::clamp(*rtt / 2, 5 * kMs, 250 * kMs) : 10 * kMs;

    const double share = resend_share(state_.rate.target_kbps(), config_.resend_share_percent);
    const double elapsed_s = static_cast<double>(since(now_us, state_.budget_refilled_us)) / 1e6;
    // Refills by elapsed time, up to the cap. At a share of 250,000 bytes per second, 100 ms add
    // 25,000 bytes. When the target drops, the lower cap also cuts what was saved up.
    state_.budget_bytes = std::min(state_.budget_bytes + elapsed_s * share, budget_cap(share));
    state_.budget_refilled_us = now_us;

    const Feedback nothing{Feedback::Resent{nack.frame_id, 0}};
    if (state_.history.empty()) return nothing;
    // Ids in the history are consecutive, so the offset finds the entry.
    const std::uint32_t offset = nack.frame_id - state_.history.front().frame->id;
    // One unsigned comparison rejects both ends. With ids 100 to 219 held, 219 gives offset 119
    // and is found, 220 gives 120 and is refused, and the evicted 99 wraps to 4,294,967,295 and is
    // refused too.
    if (offset >= state_.history.size()) return nothing;
    HistoryEntry& entry = state_.history[offset];
    if (since(now_us, entry.sent_us) > age_limit_us) {
      ++state_.counters.nacks_too_old;
      return nothing;
    }
    if (entry.passes >= config_.max_resend_passes) return nothing;

    const std::uint16_t count = entry.frame->fragment_count();
    for (const protocol::video::FragmentRange& range : nack.ranges) {
      // Widened to 32 bits before adding, so the sum cannot wrap at 16, then cut to the frame:
      // first 2, count 5 in a 3-fragment frame selects only fragment 2. Overlapping ranges set the
      // same bit, so a fragment is sent and charged once.
      const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{range.first} + range.count, count);
      for (std::uint32_t i = range.first; i < end; ++i) chosen.set(i);
    }
    if (entry.last_resent_us.empty()) entry.last_resent_us.assign(count, kNever);
    std::size_t picked = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
      if (!chosen.test(i)) continue;
      std::uint64_t& last = entry.last_resent_us[i];
      if (last != kNever && since(now_us, last) < spacing_us) {
        ++state_.counters.resends_suppressed;
        chosen.reset(i);
        continue;
      }
      const std::size_t payload = std::min(kFragmentPayload, entry.frame->data.size() - std::size_t{i} * kFragmentPayload);
      const auto cost = static_cast<double>(payload + protocol::video::kFragmentHeaderSize);
      if (cost > state_.budget_bytes) {
        ++state_.counters.resends_over_budget;
        chosen.reset(i);
        // Goes on rather than stopping, because the shorter last fragment may still fit in what is
        // left.
        continue;
      }
      // Charged and stamped under the lock, before the sending, so a second NACK handled meanwhile
      // sees the smaller budget and the new resend time.
      state_.budget_bytes -= cost;
      last = now_us;
      ++picked;
    }
    // A NACK that selects nothing to send does not use up one of the frame's passes.
    if (picked == 0) return nothing;
    ++entry.passes;
    // This reference keeps the data alive if send evicts the entry once the lock is released;
    // `entry` itself must not be used after that.
    frame = entry.frame;
  }

  // A buffer of its own lets resends go out without waiting on send_mutex_ for a whole frame.
  base::Bytes buffer;
  buffer.reserve(datagram::kMaxDatagram);
  std::uint32_t sent = 0;
  std::optional<TransportError> error;
  const std::uint16_t count = frame->fragment_count();
  for (std::uint16_t i = 0; i < count && !error; ++i) {
    if (!chosen.test(i)) continue;
    if (auto r = send_fragment(*frame, i, buffer); !r.ok()) {
      error = std::move(r).error();
    } else {
      ++sent;
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.counters.fragments_resent += sent;
  }
  if (error) return base::Err{std::move(*error)};
  return Feedback{Feedback::Resent{nack.frame_id, sent}};
}

Feedback VideoSender::keyframe_request(std::uint64_t now_us) {
  std::lock_guard lock(state_mutex_);
  ++state_.counters.keyframe_requests;
  // A stale request sets no flag, but leaves an earlier pending one alone. It still returns
  // KeyframeRequested, so the caller records that the device was heard.
  if (request_is_stale(now_us)) {
    ++state_.counters.keyframe_requests_stale;
    return Feedback{Feedback::KeyframeRequested{}};
  }
  keyframe_requested_.store(true);
  if (!keyframe_due(now_us)) ++state_.counters.keyframe_requests_deferred;
  return Feedback{Feedback::KeyframeRequested{}};
}

Feedback VideoSender::on_report(const protocol::video::ReceiverReport& report, std::uint64_t now_us) {
  std::lock_guard lock(state_mutex_);
  if (state_.report_sequence && !is_newer(report.sequence, *state_.report_sequence)) {
    ++state_.counters.reports_ignored;
    return Feedback{Feedback::Ignored{}};
  }
  state_.report_sequence = report.sequence;
  // A reported round trip of 0 means unknown and clears the stored one, which brings back the
  // default timings in resend and request_is_stale.
  state_.round_trip_us = report.round_trip_us == 0 ? std::nullopt : std::optional<std::uint64_t>(report.round_trip_us);
  state_.frame_timeout_ms = report.frame_timeout_ms;
  // The rate controller goes first because its decision is part of the congestion verdict below: a
  // divisor above 1, or a queuing delay of at least 10 ms. A missing delay counts as 0.
  const congestion::RateDecision decision = state_.rate.on_report(report, now_us);
  // Loss that congestion explains is the rate controller's to answer, not parity's.
  const bool congested =
      decision.frame_rate_divisor > 1 || state_.rate.last_queuing_delay_us().value_or(0) >= 10'000;
  state_.fec.on_report_judged(report.fragments_expected, report.fragments_lost, congested, now_us);
  return Feedback{Feedback::ReportApplied{decision.target_kbps, decision.frame_rate_divisor}};
}

base::Result<void, TransportError> VideoSender::send_pointer(const protocol::pointer::PointerPosition& position) {
  // Uses a local buffer and not send_mutex_, so a pointer update can go out between the fragments
  // of a large frame.
  base::Bytes out;
  if (auto encoded = protocol::video::encode_datagram(Datagram{session_id_, position}, out); !encoded.ok()) {
    return base::Err{TransportError::protocol(encoded.error())};
  }
  if (auto sent = channel_->send(out); !sent.ok()) return sent;
  std::lock_guard lock(state_mutex_);
  ++state_.counters.pointer_datagrams;
  return base::ok;
}

SenderStats VideoSender::stats() const {
  std::lock_guard lock(state_mutex_);
  SenderStats s = state_.counters;
  // The rate part is filled in on the copy, at the time of the call; the stored counters do not
  // keep it up to date.
  s.rate = state_.rate.stats(clock_.now_us());
  return s;
}

std::vector<congestion::RatePoint> VideoSender::rate_timeline() const {
  std::lock_guard lock(state_mutex_);
  return state_.rate.timeline();
}

// Leaves channel_ null and takes no lock, so no other thread may still be inside a call, and
// nothing that sends or polls may be called afterwards.
std::unique_ptr<datagram::DatagramChannel> VideoSender::into_channel() && { return std::move(channel_); }

}  // namespace transport::sender
