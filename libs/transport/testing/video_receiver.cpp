/*
 * Plays the receiving end of a video stream: poll takes one datagram from the channel, decodes it
 * and sorts it by kind into frames, echoes, pointers or counters. Fragments and parity meet in a
 * per-frame record in partial_; either arrival tries a rebuild and then a completion check, so
 * parity may come first. A finished frame moves to frames_, but its record stays, so that late
 * copies are recognised and the next report can still count it. Outgoing messages are encoded into
 * one shared buffer before they go to the same channel.
 */
#include "transport/testing/video_receiver.hpp"

#include <algorithm>
#include <array>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "transport/fec.hpp"
#include "transport/secure/sealed_datagram.hpp"

namespace transport::testing {

using namespace protocol::video;

VideoReceiver::VideoReceiver(std::unique_ptr<datagram::DatagramChannel> channel, std::uint32_t session_id)
    : channel_(std::move(channel)), session_id_(session_id) {}

base::Result<bool, TransportError> VideoReceiver::poll(std::chrono::microseconds timeout) {
  // One byte above the largest datagram, so an oversized one shows a length over the limit instead
  // of being cut to one that looks valid.
  std::array<std::uint8_t, datagram::kMaxDatagram + 1> buffer{};
  auto received = channel_->recv(buffer, timeout);
  if (!received.ok()) return base::Err{std::move(received).error()};
  if (!received->has_value()) return false;
  const std::size_t n = **received;
  auto decoded = decode_datagram(std::span(buffer).first(n));
  if (!decoded.ok() || decoded->session_id != session_id_) {
    ++counts_.undecodable;
    // Still true, because a datagram was consumed: drain must go on to those queued behind it.
    return true;
  }
  // A device confirms a peer only after a datagram proved genuine.
  channel_->confirm_peer();
  if (const auto* f = std::get_if<Fragment>(&decoded->body)) {
    on_fragment(*f, n);
  } else if (const auto* p = std::get_if<Parity>(&decoded->body)) {
    on_parity(*p);
  } else if (const auto* e = std::get_if<ClockEcho>(&decoded->body)) {
    echoes_.push_back(*e);
  } else if (const auto* pointer = std::get_if<Pointer>(&decoded->body)) {
    pointers_.push_back(*pointer);
  } else {
    ++counts_.undecodable;  // a device-to-host kind has no business here
  }
  return true;
}

// The idle time starts again with each datagram, so a steady stream keeps this running.
// Undecodable datagrams count as handled too.
base::Result<std::size_t, TransportError> VideoReceiver::drain(std::chrono::microseconds idle) {
  std::size_t handled = 0;
  for (;;) {
    auto got = poll(idle);
    if (!got.ok()) return base::Err{std::move(got).error()};
    if (!*got) return handled;
    ++handled;
  }
}

VideoReceiver::Partial& VideoReceiver::frame_for(std::uint32_t frame_id, std::uint16_t count) {
  Partial& frame = partial_[frame_id];
  // A count of 0 marks a record just created by the lookup. The first datagram of a frame,
  // fragment or parity, fixes its count; callers compare theirs with it before they touch a slot.
  if (frame.count == 0) {
    frame.count = count;
    frame.fragments.resize(count);
  }
  return frame;
}

void VideoReceiver::on_fragment(const Fragment& f, std::size_t wire_bytes) {
  Partial& frame = frame_for(f.frame_id, f.fragment_count);
  if (frame.count != f.fragment_count) {
    ++counts_.inconsistent;
    return;
  }
  // Added before the duplicate check, so repeated fragments raise the reported bytes; parity
  // datagrams do not.
  bytes_since_report_ += wire_bytes;
  // The done test has to come first: finishing a frame empties its slots, and a late copy would
  // otherwise look new.
  if (frame.done || frame.fragments[f.fragment_index]) {
    ++counts_.duplicates;
    return;
  }
  ++counts_.fragments;
  frame.keyframe = f.keyframe;
  frame.capture_us = f.capture_us;
  frame.fragments[f.fragment_index] = base::Bytes(f.payload.begin(), f.payload.end());
  ++frame.have;
  ++frame.arrived;
  recover(frame);
  finish_if_complete(f.frame_id, frame);
}

void VideoReceiver::on_parity(const Parity& p) {
  ++counts_.parity;
  Partial& frame = frame_for(p.frame_id, p.fragment_count);
  if (frame.count != p.fragment_count) {
    ++counts_.inconsistent;
    return;
  }
  if (frame.done) return;
  // Kept even when the group still lacks several fragments, since each later fragment runs recover
  // again.
  frame.parity.push_back({p.group_first, p.group_size, p.length_xor, base::Bytes(p.payload.begin(), p.payload.end())});
  recover(frame);
  finish_if_complete(p.frame_id, frame);
}

// Parity is the XOR of a group's payloads and of their lengths, so XOR with the fragments held
// leaves the lost one. With lengths 1000, 1000 and 700, length_xor is 700; if the second is lost,
// 700 ^ 1000 ^ 700 gives back 1000.
void VideoReceiver::recover(Partial& frame) {
  for (ParityRecord& group : frame.parity) {
    if (group.used) continue;
    std::optional<std::uint16_t> lost;
    bool more_than_one = false;
    for (std::uint16_t i = group.first; i < group.first + group.size; ++i) {
      if (frame.fragments[i]) continue;
      if (lost) more_than_one = true;
      lost = i;
    }
    // Two gaps cannot be separated. The group stays unused and is tried again when another
    // fragment arrives.
    if (more_than_one) continue;
    group.used = true;
    if (!lost) continue;
    std::array<std::uint8_t, fec::kParityPayload> rebuilt{};
    // The array starts as zeros, so a shorter parity payload is padded, which leaves the XOR
    // unchanged.
    std::copy(group.payload.begin(), group.payload.end(), rebuilt.begin());
    std::uint16_t length = group.length_xor;
    for (std::uint16_t i = group.first; i < group.first + group.size; ++i) {
      if (i == *lost) continue;
      fec::xor_into(rebuilt, *frame.fragments[i]);
      length = static_cast<std::uint16_t>(length ^ frame.fragments[i]->size());
    }
    // An impossible length means the parity and the fragments do not belong together. The slot
    // stays empty, so missing() still lists it.
    if (length == 0 || length > fec::kParityPayload) {
      ++counts_.inconsistent;
      continue;
    }
    frame.fragments[*lost] = base::Bytes(rebuilt.begin(), rebuilt.begin() + length);
    // Only have grows, not arrived: the frame can complete, while the report still counts this
    // fragment as lost.
    ++frame.have;
    ++counts_.recovered;
  }
}

void VideoReceiver::finish_if_complete(std::uint32_t frame_id, Partial& frame) {
  if (frame.done || frame.have != frame.count) return;
  ReceivedFrame done{frame_id, frame.keyframe, frame.capture_us, {}};
  // When have equals count each slot is filled, so the fragments can be dereferenced and joined in
  // index order.
  for (auto& fragment : frame.fragments) {
    done.data.insert(done.data.end(), fragment->begin(), fragment->end());
    fragment.reset();
  }
  frame.done = true;
  frame.parity.clear();
  frames_.push_back(std::move(done));
}

// Frames and indexes come out in ascending order, which nack_missing needs to form runs. A frame
// of which nothing arrived, not even parity, has no record and is not listed.
std::map<std::uint32_t, std::vector<std::uint16_t>> VideoReceiver::missing() const {
  std::map<std::uint32_t, std::vector<std::uint16_t>> out;
  for (const auto& [id, frame] : partial_) {
    if (frame.done) continue;
    auto& list = out[id];
    for (std::uint16_t i = 0; i < frame.count; ++i) {
      if (!frame.fragments[i]) list.push_back(i);
    }
  }
  return out;
}

base::Result<void, TransportError> VideoReceiver::send_datagram(const Datagram& datagram) {
  if (auto encoded = encode_datagram(datagram, out_); !encoded.ok()) {
    return base::Err{TransportError::protocol(encoded.error())};
  }
  return channel_->send(out_);
}

base::Result<void, TransportError> VideoReceiver::send_nack(std::uint32_t frame_id, std::vector<FragmentRange> ranges) {
  return send_datagram({session_id_, Nack{frame_id, std::move(ranges)}});
}

base::Result<std::vector<std::uint32_t>, TransportError> VideoReceiver::nack_missing(
    std::optional<std::uint32_t> before) {
  std::vector<std::uint32_t> named;
  for (const auto& [id, lost] : missing()) {
    if (before && id >= *before) continue;
    std::vector<FragmentRange> ranges;
    // Joins consecutive indexes into ranges of first and length: 2, 3, 4, 7 becomes {2, 3} and {7,
    // 1}. Gaps beyond the range limit stay in missing() for a later call.
    for (std::size_t i = 0; i < lost.size() && ranges.size() < kMaxNackRanges;) {
      std::size_t j = i + 1;
      while (j < lost.size() && lost[j] == lost[j - 1] + 1) ++j;
      ranges.push_back({lost[i], static_cast<std::uint16_t>(j - i)});
      i = j;
    }
    if (ranges.empty()) continue;
    if (auto sent = send_nack(id, std::move(ranges)); !sent.ok()) return base::Err{std::move(sent).error()};
    named.push_back(id);
  }
  return named;
}

// Each call uses up a sequence number, clears the byte count and marks frames as reported, whether
// or not the report is then sent.
ReceiverReport VideoReceiver::next_report(std::uint32_t interval_us, std::uint32_t round_trip_us,
                                          std::uint16_t frame_timeout_ms) {
  ReceiverReport r;
  r.sequence = report_sequence_++;
  r.interval_us = interval_us;
  r.bytes_received = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_since_report_, 0xffffffffu));
  bytes_since_report_ = 0;
  for (auto& [id, frame] : partial_) {
    if (frame.reported) continue;
    // A frame is counted once, as it stands now; fragments that come later do not correct it. With
    // 10 fragments, 7 arrived and 2 rebuilt, it adds 10 expected and 3 lost.
    frame.reported = true;
    r.fragments_expected += frame.count;
    r.fragments_lost += static_cast<std::uint32_t>(frame.count - frame.arrived);
  }
  r.round_trip_us = round_trip_us;
  r.frame_timeout_ms = frame_timeout_ms;
  return r;
}

base::Result<void, TransportError> VideoReceiver::send_report(const ReceiverReport& report) {
  return send_datagram({session_id_, report});
}

base::Result<void, TransportError> VideoReceiver::send_keyframe_request() {
  return send_datagram({session_id_, KeyframeRequest{}});
}

base::Result<void, TransportError> VideoReceiver::send_probe(std::uint32_t probe_id, std::uint64_t device_time) {
  return send_datagram({session_id_, ClockProbe{probe_id, device_time}});
}

base::Result<void, TransportError> VideoReceiver::send_display_report(const DisplayReport& report) {
  return send_datagram({session_id_, report});
}

base::Result<void, TransportError> LossyDatagram::send(base::ByteSpan datagram) {
  // The rule is asked only about datagrams that decode; others go straight to the inner channel. A
  // drop reports success, so the sender sees it as it would see a loss on the network.
  if (auto decoded = decode_datagram(datagram); decoded.ok() && drop_(*decoded)) {
    dropped_.fetch_add(1);
    return base::ok;
  }
  return inner_->send(datagram);
}

std::pair<std::unique_ptr<datagram::DatagramChannel>, std::unique_ptr<datagram::DatagramChannel>> sealed_pair(
    std::unique_ptr<datagram::DatagramChannel> host_inner, std::unique_ptr<datagram::DatagramChannel> device_inner) {
  std::array<std::uint8_t, secure::keys::kKeyBytes> a{};
  std::array<std::uint8_t, secure::keys::kKeyBytes> b{};
  base::fill_random(a);
  base::fill_random(b);
  const secure::keys::Key to_device{std::span<const std::uint8_t, secure::keys::kKeyBytes>(a)};
  const secure::keys::Key to_host{std::span<const std::uint8_t, secure::keys::kKeyBytes>(b)};
  // The raw bytes may be wiped only after both keys have been built from them.
  base::wipe(a.data(), a.size());
  base::wipe(b.data(), b.size());
  using secure::sealed_datagram::SealedDatagram;
  // The two ends take the keys in opposite order, so each direction has one key known to both.
  // Swapping them at one end alone would break the match.
  return {std::make_unique<SealedDatagram>(std::move(host_inner), to_device, to_host),
          std::make_unique<SealedDatagram>(std::move(device_inner), to_host, to_device)};
}

}  // namespace transport::testing
