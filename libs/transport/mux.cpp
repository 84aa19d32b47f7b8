/*
 * Runs control messages and datagrams over one byte stream. open_parts writes the preamble and
 * starts a thread in read_loop, which feeds received bytes to a RecordDecoder and passes its
 * records to Shared::deliver; recv_control and recv_datagram take them from the two queues. Sends
 * run on the caller's thread and meet at the writer lock. Once a Shared exists, every ending goes
 * through Shared::end, which stores a single cause, so receivers first empty their queue and then
 * report that cause.
 */
#include "transport/mux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/thread.hpp"

namespace transport::mux {
namespace {

using protocol::error::ProtocolError;
using std::chrono::microseconds;
using std::chrono::steady_clock;

// Larger than the biggest record (5 + 4096 = 4101 bytes), so one read can bring in many; records
// cut by a read boundary are joined in the decoder.
constexpr std::size_t kReadBuffer = 65536;
// Receivers re-check the queues at least this often even without a wake-up.
constexpr microseconds kMaxWait = std::chrono::milliseconds(50);

// The version goes high byte first, so 6 becomes 0x00 0x06, the order next_record reads it in.
constexpr std::array<std::uint8_t, kPreambleSize> kPreamble = {kMagic[0], kMagic[1],     kMagic[2],
                                                               kMagic[3], kVersion >> 8, kVersion & 0xff};

// Any number but Control gets the datagram limit, so next_record has to reject unknown channels
// before it asks here.
std::size_t max_payload(std::uint8_t channel) {
  return channel == static_cast<std::uint8_t>(Channel::Control) ? kMaxControlPayload : kMaxDatagramPayload;
}

// Fills bytes 1 to 4, high byte first: 1200 (0x04b0) becomes 00 00 04 b0. The record must already
// hold its five header bytes, and callers check the length against the channel limit beforehand.
void put_length(base::Bytes& record, std::size_t length) {
  record[1] = static_cast<std::uint8_t>(length >> 24);
  record[2] = static_cast<std::uint8_t>(length >> 16);
  record[3] = static_cast<std::uint8_t>(length >> 8);
  record[4] = static_cast<std::uint8_t>(length);
}

}  // namespace

void RecordDecoder::push(base::ByteSpan bytes) {
  // The consumed prefix is erased once per push, not once per record, so taking many records out
  // of one read moves the remaining bytes only once.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// start_ moves only past a whole preamble or a whole record. A call that returns none therefore
// leaves its bytes in place, and the next call checks them again together with what push added.
base::Result<std::optional<Record>, ProtocolError> RecordDecoder::next_record() {
  using Next = std::optional<Record>;
  base::ByteSpan available = base::ByteSpan(buffer_).subspan(start_);
  if (!preamble_seen_) {
    // Compares just the bytes that have arrived, so "SX" fails after two bytes while "SW" goes on
    // waiting.
    const std::size_t compared = std::min<std::size_t>(available.size(), kMagic.size());
    for (std::size_t i = 0; i < compared; ++i)
      if (available[i] != kMagic[i]) return base::Err{ProtocolError::bad_magic()};
    if (available.size() < kPreambleSize) return Next{};
    const auto version = static_cast<std::uint16_t>((available[4] << 8) | available[5]);
    if (version != kVersion) return base::Err{ProtocolError::version_mismatch(version)};
    // Both the stored offset and the local view step over the preamble, so the same call can go on
    // to the first record.
    start_ += kPreambleSize;
    available = available.subspan(kPreambleSize);
    preamble_seen_ = true;
  }
  if (available.empty()) return Next{};
  // One byte is enough to judge the channel, so a bad one fails before the rest of the header
  // arrives.
  const std::uint8_t channel = available[0];
  if (channel > static_cast<std::uint8_t>(Channel::Datagram))
    return base::Err{ProtocolError::invalid_field("stream channel")};
  if (available.size() < kRecordHeaderSize) return Next{};
  base::ByteReader header(available.subspan(1, 4));
  const std::uint32_t length = header.u32().value_or(0);
  if (length == 0) return base::Err{ProtocolError::invalid_field("stream record length")};
  // Checked before waiting for the payload, so a peer announcing a huge length cannot make the
  // buffer grow towards it.
  if (length > max_payload(channel)) return base::Err{ProtocolError::too_long(length, max_payload(channel))};
  // Subtracting is sound because the header size was checked above; adding the header size to
  // length could wrap where size_t is 32 bits.
  if (available.size() - kRecordHeaderSize < length) return Next{};

  const base::ByteSpan payload = available.subspan(kRecordHeaderSize, length);
  // Consumed before decoding, so a control message that fails to decode is skipped by the next
  // call. The payload view stays valid because buffer_ itself is untouched until the next push.
  start_ += kRecordHeaderSize + length;
  if (channel == static_cast<std::uint8_t>(Channel::Datagram))
    return Next(Record(std::in_place_index<1>, payload.begin(), payload.end()));
  auto message = protocol::control::decode_message(payload);
  if (!message.ok()) return base::Err{std::move(message).error()};
  return Next(Record(std::in_place_index<0>, std::move(message).value()));
}

// Builds a new error on each call and leaves the cause as it is, so any number of receives can
// report it.
TransportError EndCause::to_error() const {
  if (std::holds_alternative<Closed>(v_)) return TransportError::closed();
  if (const auto* p = std::get_if<Protocol>(&v_)) return TransportError::protocol(p->error);
  const auto& io = std::get<Io>(v_).error;
  return TransportError::io(base::IoError(io.kind, io.text));
}

EndCause end_cause_of(base::IoError e) {
  if (error::is_closed_kind(e.kind)) return EndCause::closed();
  return EndCause::Io{std::move(e)};
}

bool is_timeout(const base::IoError& e) {
  return e.kind == base::IoKind::TimedOut || e.kind == base::IoKind::WouldBlock;
}

// Both checks come before any byte is written, so a refused payload leaves the peer's view of the
// record boundaries intact. Header and payload share one buffer and go out under one hold of the
// lock.
base::Result<void, TransportError> Shared::send_record(Channel channel, base::ByteSpan payload) {
  const auto ch = static_cast<std::uint8_t>(channel);
  if (payload.empty())
    return base::Err{TransportError::protocol(ProtocolError::invalid_field("stream record length"))};
  if (payload.size() > max_payload(ch))
    return base::Err{TransportError::protocol(ProtocolError::too_long(payload.size(), max_payload(ch)))};
  base::Bytes record(kRecordHeaderSize + payload.size());
  record[0] = ch;
  put_length(record, payload.size());
  std::memcpy(record.data() + kRecordHeaderSize, payload.data(), payload.size());
  return write_record(record);
}

base::Result<void, TransportError> Shared::send_control(const protocol::control::ControlMessage& message) {
  // The body is encoded behind the record header, so it is never copied; the
  // checks are those of a control frame.
  base::Bytes record(kRecordHeaderSize, 0);
  record.reserve(kRecordHeaderSize + 256);
  if (auto r = protocol::control::encode_into(message, record); !r.ok())
    return base::Err{TransportError::protocol(std::move(r).error())};
  // The body's size is known only after encoding, so the limit is checked here, still ahead of the
  // write.
  const std::size_t body = record.size() - kRecordHeaderSize;
  if (body > kMaxControlPayload)
    return base::Err{TransportError::protocol(ProtocolError::too_long(body, kMaxControlPayload))};
  record[0] = static_cast<std::uint8_t>(Channel::Control);
  put_length(record, body);
  return write_record(record);
}

// The closed check takes no lock, so another thread may end the multiplexer right after it; the
// result of the write then decides what the sender gets.
base::Result<void, TransportError> Shared::write_record(base::Bytes& record) {
  if (is_closed()) return base::Err{TransportError::closed()};
  base::Result<void, base::IoError> written = base::ok;
  {
    // Held for the whole write_all, which may take several writes, so records from different
    // threads cannot mix. It is released before end takes queues_lock_, so the two locks are never
    // held together.
    std::lock_guard lock(writer_lock_);
    written = stream::write_all(*writer_, record);
  }
  if (written.ok()) return base::ok;
  // The cause gets a copy because the error is moved into the return value below. The sender sees
  // its own write error even if another cause was stored earlier.
  end(end_cause_of(written.error()));
  return base::Err{error::closed_or_io(std::move(written).error())};
}

Shared::Flow Shared::deliver(Record record) {
  if (auto* datagram = std::get_if<base::Bytes>(&record)) {
    std::lock_guard lock(queues_lock_);
    // A reader that falls behind loses the newest datagrams, as on a network.
    if (datagrams_.size() >= datagram_capacity_) return Flow::Go;
    datagrams_.push_back(std::move(*datagram));
    datagram_ready_.notify_one();
    return Flow::Go;
  }
  {
    // This scope closes before end is called below: end locks the same mutex, which is not
    // recursive, so calling it in here would deadlock.
    std::lock_guard lock(queues_lock_);
    if (control_.size() < control_capacity_) {
      control_.push_back(std::move(std::get<0>(record)));
      control_ready_.notify_one();
      return Flow::Go;
    }
  }
  // Control messages may not be lost: a peer that floods them loses the link.
  end(EndCause::Io{base::IoError(
      base::IoKind::InvalidData,
      fmt::format("the peer sent more than {} control messages that were not read", control_capacity_))});
  return Flow::Stop;
}

// May run several times and from several threads; the cause that takes the lock first stays.
// closed_ is set before the shutdown, so a reader woken by it finds the loop condition false if it
// retries. end_ is set under the lock that receivers check it under, so the notifications cannot
// slip between a receiver's check and its wait.
void Shared::end(EndCause cause) {
  closed_.store(true, std::memory_order_release);
  shutdown_->shutdown();
  {
    std::lock_guard lock(queues_lock_);
    if (!end_) end_.emplace(std::move(cause));
  }
  control_ready_.notify_all();
  datagram_ready_.notify_all();
}

base::Result<std::optional<protocol::control::ControlMessage>, TransportError> Shared::recv_control(
    microseconds timeout) {
  using Received = std::optional<protocol::control::ControlMessage>;
  // Fixed once, so wake-ups that bring nothing do not lengthen the wait. A zero time-out still
  // looks at the queue once.
  const auto deadline = steady_clock::now() + timeout;
  std::unique_lock lock(queues_lock_);
  for (;;) {
    // The queue is checked before end_, which is what lets messages received before the end still
    // come out.
    if (!control_.empty()) {
      Received message(std::move(control_.front()));
      control_.pop_front();
      return message;
    }
    if (end_) return base::Err{end_->to_error()};
    const auto left = deadline - steady_clock::now();
    if (left <= microseconds::zero()) return Received{};
    // Any wake-up just leads to another look at the queue. With a 60 ms time-out the first wait
    // lasts at most 50 ms and a later one covers the rest.
    control_ready_.wait_for(lock, std::min<steady_clock::duration>(left, kMaxWait));
  }
}

base::Result<std::optional<std::size_t>, TransportError> Shared::recv_datagram(base::MutableByteSpan buffer,
                                                                               microseconds timeout) {
  using Received = std::optional<std::size_t>;
  const auto deadline = steady_clock::now() + timeout;
  std::unique_lock lock(queues_lock_);
  for (;;) {
    if (!datagrams_.empty()) {
      const base::Bytes& datagram = datagrams_.front();
      // A 1200-byte datagram read into 100 bytes returns 100; the pop below discards the other
      // 1100, so the next call starts at the next datagram.
      const std::size_t n = std::min(buffer.size(), datagram.size());
      std::memcpy(buffer.data(), datagram.data(), n);
      datagrams_.pop_front();
      return Received(n);
    }
    if (end_) return base::Err{end_->to_error()};
    const auto left = deadline - steady_clock::now();
    if (left <= microseconds::zero()) return Received{};
    datagram_ready_.wait_for(lock, std::min<steady_clock::duration>(left, kMaxWait));
  }
}

void read_loop(std::shared_ptr<Shared> shared, std::unique_ptr<stream::Reader> reader) {
  base::Bytes buffer(kReadBuffer);
  RecordDecoder decoder;
  while (!shared->is_closed()) {
    auto n = reader->read(buffer);
    if (!n.ok()) {
      // Going back to the loop condition after a read time-out lets an idle reader notice that the
      // multiplexer was closed.
      if (is_timeout(n.error()) || n.error().kind == base::IoKind::Interrupted) continue;
      shared->end(end_cause_of(std::move(n).error()));
      return;
    }
    // Zero bytes mean the end of the stream. A half-received record still in the decoder is
    // dropped, and the cause is Closed.
    if (*n == 0) {
      shared->end(EndCause::closed());
      return;
    }
    decoder.push(base::ByteSpan(buffer.data(), *n));
    // One read may complete several records, so all of them are delivered before the next read.
    for (;;) {
      auto record = decoder.next_record();
      if (!record.ok()) {
        shared->end(EndCause::Protocol{std::move(record).error()});
        return;
      }
      if (!record->has_value()) break;
      if (shared->deliver(std::move(**record)) == Shared::Flow::Stop) return;
    }
  }
}

Owner::~Owner() {
  // Has to come before the join: the reader leaves its loop only once the multiplexer is closed or
  // its stream ends.
  shared_->end(EndCause::closed());
  if (reader_.joinable()) {
    // A thread cannot join itself, so if the last reference goes away on the reader thread it is
    // detached. The loop keeps its own reference to Shared, which therefore outlives this object.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

base::Result<void, TransportError> MuxControl::send(const protocol::control::ControlMessage& message) {
  return owner_->shared().send_control(message);
}

base::Result<std::optional<protocol::control::ControlMessage>, TransportError> MuxControl::recv(
    microseconds timeout) {
  return owner_->shared().recv_control(timeout);
}

base::Result<void, TransportError> MuxDatagram::send(base::ByteSpan datagram) {
  return owner_->shared().send_record(Channel::Datagram, datagram);
}

base::Result<std::optional<std::size_t>, TransportError> MuxDatagram::recv(base::MutableByteSpan buffer,
                                                                           microseconds timeout) {
  return owner_->shared().recv_datagram(buffer, timeout);
}

base::Result<MuxChannels, TransportError> open_parts(stream::BoxedStream parts, std::size_t datagram_capacity,
                                                     std::size_t control_capacity) {
  // Written before Shared and the reader exist, so no record can get ahead of it and no lock is
  // needed. On failure the stream is shut down directly, as there is no Shared to end.
  if (auto r = stream::write_all(*parts.writer, kPreamble); !r.ok()) {
    parts.shutdown->shutdown();
    return base::Err{error::closed_or_io(std::move(r).error())};
  }
  auto shared = std::make_shared<Shared>(std::move(parts.shutdown), std::move(parts.writer),
                                         datagram_capacity, control_capacity);
  std::thread reader;
  try {
    // The thread holds Shared and not Owner. Holding Owner would keep it alive from inside its own
    // thread, and dropping both channel sides would no longer end anything.
    reader = std::thread([shared, stream = std::move(parts.reader)]() mutable {
      base::set_thread_name("mux-reader");
      read_loop(std::move(shared), std::move(stream));
    });
  } catch (const std::system_error& e) {
    shared->end(EndCause::closed());
    return base::Err{TransportError::io(base::IoError::from_errno(e.code().value()))};
  }
  auto owner = std::make_shared<Owner>(shared, std::move(reader));
  // Both sides share the Owner, while the Closer holds just Shared, so keeping a Closer does not
  // keep the reader running.
  return MuxChannels{std::make_shared<MuxControl>(owner), std::make_unique<MuxDatagram>(owner),
                     Closer(std::move(shared))};
}

}  // namespace transport::mux
