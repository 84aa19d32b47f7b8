#pragma once
// The sending end of one session's video. Each encoded frame is cut into
// fragment datagrams, with XOR parity when the FEC policy asks for it; recent
// frames are kept so that what the device reports lost can be sent again; and
// everything the device sends back (NACKs, keyframe requests, clock probes,
// receiver and display reports) is handled by poll_feedback. Receiver reports
// steer the rate controller, whose target and frame-rate divisor the pipeline
// reads through FrameSink.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/pointer.hpp"
#include "protocol/video.hpp"
#include "transport/clock.hpp"
#include "transport/congestion.hpp"
#include "transport/datagram.hpp"
#include "transport/error.hpp"
#include "transport/fec.hpp"

namespace transport::sender {

inline constexpr std::size_t kFragmentPayload = protocol::video::kMaxFragmentPayload;  // 1154
inline constexpr std::size_t kMaxFrameBytes =
    std::size_t{protocol::video::kMaxFragmentCount} * kFragmentPayload;  // 4,726,784

// One encoded access unit, owned by whoever holds it.
struct EncodedFrame {
  base::Bytes data;              // Annex B
  std::uint64_t capture_us = 0;  // monotonic clock
  bool keyframe = false;
};

// What the pipeline sends its encoded frames into, and reads its rate from.
// Implementations are shared by the pipeline and other threads of a session.
class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // Hands over one frame (moved in, or copied from an lvalue).
  virtual base::Result<void, TransportError> send(EncodedFrame frame) = 0;
  // True when a keyframe should be produced now; a grant is given once.
  virtual bool take_keyframe_request() = 0;
  virtual std::uint32_t frame_rate_divisor() const = 0;
  virtual std::uint32_t target_kbps() const = 0;
  // The newest display report taken, if one came.
  virtual std::optional<protocol::video::DisplayReport> display_report() const = 0;
};

struct SenderConfig {
  // A requested keyframe is granted only this long after the last one.
  std::chrono::microseconds min_keyframe_interval{500'000};
  std::uint64_t history_frames = 120;
  std::uint64_t history_bytes = 32ull * 1024 * 1024;
  fec::FecMode fec = fec::FecMode::automatic();
  std::uint32_t max_resend_passes = 4;  // NACK passes answered per frame
  congestion::RateConfig rate{1000, 20000, 8000};
  std::uint32_t resend_share_percent = 25;  // of the target, refilling the resend budget
};

struct SenderStats {
  std::uint64_t frames = 0;
  std::uint64_t fragments = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t fragments_resent = 0;
  std::uint64_t nacks = 0;
  std::uint64_t nacks_too_old = 0;
  std::uint64_t resends_over_budget = 0;
  std::uint64_t resends_suppressed = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t keyframe_requests_stale = 0;
  std::uint64_t keyframe_requests_deferred = 0;
  std::uint64_t reports_ignored = 0;
  std::uint64_t display_reports = 0;
  std::uint64_t ignored = 0;
  std::uint64_t parity_datagrams = 0;
  std::uint64_t parity_bytes = 0;
  std::uint64_t frames_with_parity = 0;
  std::uint64_t pointer_datagrams = 0;
  congestion::RateStats rate;

  friend bool operator==(const SenderStats&, const SenderStats&) = default;
};

// The eighteen counters in the report's order, then "rate".
nlohmann::ordered_json to_json(const SenderStats& stats);

// What one poll_feedback call handled.
struct Feedback {
  struct Resent {  // a NACK was answered, possibly with nothing
    std::uint32_t frame_id = 0;
    std::uint32_t fragments = 0;
    friend bool operator==(const Resent&, const Resent&) = default;
  };
  struct KeyframeRequested {
    friend bool operator==(const KeyframeRequested&, const KeyframeRequested&) = default;
  };
  struct ProbeAnswered {
    friend bool operator==(const ProbeAnswered&, const ProbeAnswered&) = default;
  };
  struct ReportApplied {
    std::uint32_t target_kbps = 0;
    std::uint32_t frame_rate_divisor = 1;
    friend bool operator==(const ReportApplied&, const ReportApplied&) = default;
  };
  struct DisplayReported {  // a newer display report was stored
    friend bool operator==(const DisplayReported&, const DisplayReported&) = default;
  };
  struct Ignored {  // counted and dropped
    friend bool operator==(const Ignored&, const Ignored&) = default;
  };

  std::variant<Resent, KeyframeRequested, ProbeAnswered, ReportApplied, DisplayReported, Ignored> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const Feedback&, const Feedback&) = default;
};

// A frame as sent, shared by the history and the sending code.
struct SentFrame {
  base::Bytes data;
  std::uint64_t capture_us = 0;
  std::uint32_t id = 0;
  bool keyframe = false;

  // Length / 1154, rounded up.
  std::uint16_t fragment_count() const {
    return static_cast<std::uint16_t>((data.size() + kFragmentPayload - 1) / kFragmentPayload);
  }
};

// Thread-safety: every operation may be called from any thread of the
// session at the same time (send on the pipeline thread, poll_feedback on the
// feedback thread, send_pointer on the pointer thread). The state lock is
// never held while a datagram is sent, and no two of the sender's locks are
// held together. The channel must accept sends while another thread waits in
// its recv.
class VideoSender final : public FrameSink {
 public:
  VideoSender(std::unique_ptr<datagram::DatagramChannel> channel, std::uint32_t session_id,
              clock::MonotonicClock clock, const SenderConfig& config = {});
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;

  // A frame of 1..4,726,784 bytes; otherwise FrameTooLarge and nothing is
  // counted. A channel error stops the frame where it happened; what went
  // out is still counted.
  base::Result<void, TransportError> send(EncodedFrame frame) override;
  bool take_keyframe_request() override;
  std::uint32_t frame_rate_divisor() const override;
  std::uint32_t target_kbps() const override;
  std::optional<protocol::video::DisplayReport> display_report() const override;

  // Handles at most one datagram from the device: none when nothing came
  // within `timeout`, or the channel's error.
  base::Result<std::optional<Feedback>, TransportError> poll_feedback(std::chrono::microseconds timeout);

  // One pointer position as a kind-8 datagram.
  base::Result<void, TransportError> send_pointer(const protocol::pointer::PointerPosition& position);

  SenderStats stats() const;
  std::vector<congestion::RatePoint> rate_timeline() const;
  // When feedback from the device was last handled (monotonic microseconds);
  // none before the first. Datagrams that were only counted do not count.
  std::optional<std::uint64_t> last_heard_us() const;

  // Ends the sender and gives its channel back to the caller, its sole owner.
  std::unique_ptr<datagram::DatagramChannel> into_channel() &&;

 private:
  struct HistoryEntry {
    std::shared_ptr<const SentFrame> frame;
    std::uint64_t sent_us = 0;
    // Per fragment, when it was last resent (kNever until then); made at the
    // first NACK for the frame.
    std::vector<std::uint64_t> last_resent_us;
    std::uint32_t passes = 0;
  };

  struct State {
    State(const SenderConfig& config, std::uint64_t now_us);

    congestion::RateController rate;
    std::deque<HistoryEntry> history;  // sending order, consecutive frame ids
    std::uint64_t history_bytes = 0;
    std::uint32_t next_frame_id = 0;
    std::optional<protocol::video::DisplayReport> display_report;
    std::uint64_t budget_refilled_us;
    std::uint32_t frame_timeout_ms = 150;
    std::optional<std::uint64_t> last_heard_us;
    std::optional<std::uint64_t> round_trip_us;
    std::optional<std::uint64_t> keyframe_granted_us;  // granted or sent
    SenderStats counters;                              // rate unused here
    fec::FecPolicy fec;
    std::optional<std::uint32_t> report_sequence;
    std::optional<std::uint64_t> keyframe_sent_us;
    std::uint64_t keyframe_sent_bytes = 0;
    double budget_bytes;
  };

  base::Result<Feedback, TransportError> resend(const protocol::video::Nack& nack, std::uint64_t now_us);
  Feedback keyframe_request(std::uint64_t now_us);
  Feedback on_report(const protocol::video::ReceiverReport& report, std::uint64_t now_us);
  // Both under the state lock.
  bool keyframe_due(std::uint64_t now_us) const;
  bool request_is_stale(std::uint64_t now_us) const;

  // Encodes fragment `index` of `frame` into `buffer` and sends it.
  base::Result<void, TransportError> send_fragment(const SentFrame& frame, std::uint16_t index,
                                                   base::Bytes& buffer);

  clock::MonotonicClock clock_;
  std::unique_ptr<datagram::DatagramChannel> channel_;
  const SenderConfig config_;
  const std::uint32_t session_id_;

  mutable std::mutex state_mutex_;
  State state_;  // guarded by state_mutex_

  std::mutex send_mutex_;
  base::Bytes send_buffer_;        // guarded by send_mutex_; 1200 bytes reserved
  fec::GroupParity parity_;        // guarded by send_mutex_
  std::vector<fec::ParityGroup> groups_;  // guarded by send_mutex_

  std::atomic<bool> keyframe_requested_{false};
};

}  // namespace transport::sender
