#pragma once
// The device's side of the video, for tests that run a device against the
// host's sender: opens what arrives (through whatever channel it is given,
// sealed or not), reassembles frames, rebuilds one lost fragment per parity
// group, and sends NACKs, receiver reports, keyframe requests, clock probes
// and display reports as a device would. Single-threaded: one test thread
// drives it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/video.hpp"
#include "transport/datagram.hpp"
#include "transport/error.hpp"

namespace transport::testing {

struct ReceivedFrame {
  std::uint32_t frame_id = 0;
  bool keyframe = false;
  std::uint64_t capture_us = 0;
  base::Bytes data;
};

struct ReceiverCounts {
  std::uint64_t fragments = 0;    // distinct fragments that arrived
  std::uint64_t duplicates = 0;   // fragments that arrived again, or for a finished frame
  std::uint64_t parity = 0;       // parity datagrams
  std::uint64_t recovered = 0;    // fragments rebuilt from parity
  std::uint64_t undecodable = 0;  // datagrams that did not decode or carried another session
  std::uint64_t inconsistent = 0; // fragments or parity that contradict what the frame already holds
};

class VideoReceiver {
 public:
  VideoReceiver(std::unique_ptr<datagram::DatagramChannel> channel, std::uint32_t session_id);

  // Handles at most one datagram: true when one came within `timeout`.
  base::Result<bool, TransportError> poll(std::chrono::microseconds timeout);
  // Handles datagrams until none comes within `idle`; gives how many.
  base::Result<std::size_t, TransportError> drain(std::chrono::microseconds idle = std::chrono::milliseconds(20));

  base::Result<void, TransportError> send_nack(std::uint32_t frame_id,
                                               std::vector<protocol::video::FragmentRange> ranges);
  // One NACK per unfinished frame, naming its missing fragments (at most 32
  // ranges, the first ones); gives the frames named. With `before`, only
  // frames with a lower id: those a later frame has overtaken, whose gaps are
  // losses rather than fragments still on the way.
  base::Result<std::vector<std::uint32_t>, TransportError> nack_missing(
      std::optional<std::uint32_t> before = std::nullopt);
  // The highest frame id seen so far.
  std::optional<std::uint32_t> newest_frame() const {
    if (partial_.empty()) return std::nullopt;
    return partial_.rbegin()->first;
  }
  base::Result<void, TransportError> send_report(const protocol::video::ReceiverReport& report);
  // A report of what arrived since the last one: the next sequence, bytes
  // and fragments of the frames first seen since (fragments rebuilt from
  // parity count as lost: they did not arrive).
  protocol::video::ReceiverReport next_report(std::uint32_t interval_us, std::uint32_t round_trip_us = 0,
                                              std::uint16_t frame_timeout_ms = 150);
  base::Result<void, TransportError> send_keyframe_request();
  base::Result<void, TransportError> send_probe(std::uint32_t probe_id, std::uint64_t device_time);
  base::Result<void, TransportError> send_display_report(const protocol::video::DisplayReport& report);
  // Any datagram as given (another session id, a host-to-device kind).
  base::Result<void, TransportError> send_datagram(const protocol::video::Datagram& datagram);

  // Finished frames, in the order they completed.
  const std::vector<ReceivedFrame>& frames() const { return frames_; }
  // Unfinished frames with the fragments they still miss.
  std::map<std::uint32_t, std::vector<std::uint16_t>> missing() const;
  const std::vector<protocol::video::ClockEcho>& echoes() const { return echoes_; }
  const std::vector<protocol::pointer::PointerPosition>& pointers() const { return pointers_; }
  const ReceiverCounts& counts() const { return counts_; }

  std::unique_ptr<datagram::DatagramChannel> into_channel() && { return std::move(channel_); }

 private:
  struct ParityRecord {
    std::uint16_t first = 0;
    std::uint16_t size = 0;
    std::uint16_t length_xor = 0;
    base::Bytes payload;
    bool used = false;
  };
  struct Partial {
    std::uint16_t count = 0;
    bool keyframe = false;
    std::uint64_t capture_us = 0;
    std::vector<std::optional<base::Bytes>> fragments;
    std::uint16_t have = 0;
    std::uint16_t arrived = 0;  // on the wire, for reports
    std::vector<ParityRecord> parity;
    bool done = false;
    bool reported = false;
  };

  void on_fragment(const protocol::video::Fragment& f, std::size_t wire_bytes);
  void on_parity(const protocol::video::Parity& p);
  Partial& frame_for(std::uint32_t frame_id, std::uint16_t count);
  void recover(Partial& frame);
  void finish_if_complete(std::uint32_t frame_id, Partial& frame);

  std::unique_ptr<datagram::DatagramChannel> channel_;
  std::uint32_t session_id_;
  std::map<std::uint32_t, Partial> partial_;
  std::vector<ReceivedFrame> frames_;
  std::vector<protocol::video::ClockEcho> echoes_;
  std::vector<protocol::pointer::PointerPosition> pointers_;
  ReceiverCounts counts_;
  std::uint32_t report_sequence_ = 0;
  std::uint64_t bytes_since_report_ = 0;
  base::Bytes out_;
};

// A datagram channel that drops what `drop` picks out of what is sent through
// it, before it reaches the inner channel. Put it on the plaintext side of a
// sealed channel to lose chosen fragments; the choice sees the decoded
// datagram and how often it has been asked (from 0).
class LossyDatagram final : public datagram::DatagramChannel {
 public:
  using DropRule = std::function<bool(const protocol::video::Datagram& datagram)>;

  LossyDatagram(std::unique_ptr<datagram::DatagramChannel> inner, DropRule drop)
      : inner_(std::move(inner)), drop_(std::move(drop)) {}

  base::Result<void, TransportError> send(base::ByteSpan datagram) override;
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                               std::chrono::microseconds timeout) override {
    return inner_->recv(buffer, timeout);
  }
  void confirm_peer() override { inner_->confirm_peer(); }

  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::unique_ptr<datagram::DatagramChannel> inner_;
  DropRule drop_;
  std::atomic<std::uint64_t> dropped_{0};
};

// A host and a device end of a sealed datagram link over the two given inner
// channels, under fresh random keys: host first.
std::pair<std::unique_ptr<datagram::DatagramChannel>, std::unique_ptr<datagram::DatagramChannel>> sealed_pair(
    std::unique_ptr<datagram::DatagramChannel> host_inner, std::unique_ptr<datagram::DatagramChannel> device_inner);

}  // namespace transport::testing
