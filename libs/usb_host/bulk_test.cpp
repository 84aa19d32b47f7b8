/*
 * Tests the bulk path from choosing endpoints up to the byte streams, with scripted pipes in place
 * of a device. Script stands below BulkReader and BulkWriter, while Pipe and OutPipe stand one
 * layer lower, below UsbIn and UsbOut. The scripted results are queues consumed in order, so the
 * sequence of pushes in a test is the sequence of events the code under test meets. Tests keep a
 * raw pointer to a fake whose ownership they hand over, which is valid as long as the reader,
 * writer or pipe wrapper lives.
 */
#include "usb_host/bulk.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/gcc_false_positive.hpp"
#include "usb_host/endpoints.hpp"
#include "usb_host/usb.hpp"

namespace usb_host {
namespace {

using namespace std::chrono_literals;
using endpoints::BulkPair;
using endpoints::EndpointModel;
using endpoints::InterfaceModel;

TEST(BulkPair, FirstUsableSettingOfInterfaceZero) {
  // The fields are packet size, endpoint address and transfer type. In USB descriptors the top
  // address bit marks the IN direction, and type 2 is bulk while 3 is interrupt.
  const EndpointModel in{512, 0x81, 2};
  const EndpointModel out{512, 0x01, 2};
  struct Case {
    const char* name;
    std::vector<InterfaceModel> models;
    std::optional<BulkPair> want;
  };
  // A model lists its endpoints, then the interface number and alternate setting. In the second
  // row the IN endpoint with packet size 0 is passed over for 0x83 in the same setting, so one
  // unusable endpoint does not rule out the rest.
  const Case kCases[] = {
      {"second setting has the pair", {{{in}, 0, 0}, {{in, out}, 0, 1}}, BulkPair{512, 512, 0, 1, 0x81, 0x01}},
      {"packet size 0 is never chosen",
       {{{{0, 0x81, 2}, {512, 0x83, 2}, out}, 0, 0}},
       BulkPair{512, 512, 0, 0, 0x83, 0x01}},
      {"packet size over 1024 is never chosen", {{{{1025, 0x81, 2}, out}, 0, 0}}, std::nullopt},
      {"interrupt endpoints do not count", {{{{64, 0x81, 3}, {64, 0x01, 3}}, 0, 0}}, std::nullopt},
      {"a pair on interface 1 alone", {{{}, 0, 0}, {{in, out}, 1, 0}}, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(endpoints::find_bulk_pair(c.models, 0), c.want) << c.name;
}

TEST(BulkPair, InTransferSizeIsAWholeNumberOfPackets) {
  EXPECT_EQ(usb::in_transfer_size(512), 16384u);
  EXPECT_EQ(usb::in_transfer_size(64), 16384u);
  // 16384 is not a multiple of 1000, so the size rounds up to 17 packets. It already is one of 512
  // and 64, and a packet size of 0 falls back to it unrounded.
  EXPECT_EQ(usb::in_transfer_size(1000), 17000u);
  EXPECT_EQ(usb::in_transfer_size(0), 16384u);
}

// Completed IN transfers as scripted; records OUT transfers.
class Script final : public bulk::BulkIn, public bulk::BulkOut {
 public:
  base::Result<std::optional<base::Bytes>, base::IoError> next_transfer(std::chrono::milliseconds) override {
    // An exhausted script acts as an idle pipe: success with no transfer, which differs from a
    // transfer holding no bytes.
    if (transfers.empty()) return std::optional<base::Bytes>{};
    auto next = std::move(transfers.front());
    transfers.pop_front();
    return next;
  }
  base::Result<void, base::IoError> transfer(base::ByteSpan bytes, std::chrono::milliseconds timeout) override {
    // Only sizes are kept, so a zero-length packet shows up as a 0 in the list.
    sent.push_back(bytes.size());
    EXPECT_EQ(timeout, bulk::kWriteTimeout);
    return base::ok;
  }
  unsigned max_packet_size() const override { return packet; }

  std::deque<base::Result<std::optional<base::Bytes>, base::IoError>> transfers;
  std::vector<std::size_t> sent;
  unsigned packet = 512;
};

TEST(BulkWriter, ZeroLengthPacketAfterWholePackets) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> want;
  };
  // 511 and 513 end in a short packet, which already marks the end. An empty write sends nothing
  // at all, not even a zero-length packet.
  const Case kCases[] = {{512, {512, 0}}, {511, {511}}, {513, {513}}, {1024, {1024, 0}}, {0, {}}};
  for (const Case& c : kCases) {
    auto script = std::make_unique<Script>();
    // The writer takes ownership, so this pointer is used only while the writer is in scope.
    Script* seen = script.get();
    bulk::BulkWriter writer(std::move(script), bulk::kWriteTimeout);
    const base::Bytes data(c.bytes, 0x5a);
    auto written = writer.write(data);
    ASSERT_TRUE(written.ok()) << c.bytes;
    EXPECT_EQ(*written, c.bytes);
    EXPECT_EQ(seen->sent, c.want) << c.bytes;
  }
}

TEST(BulkReader, HandsATransferOutOverSeveralReadsNeverSpanningTwo) {
  auto script = std::make_unique<Script>();
  // With the 10-byte buffer below, these 25 bytes take three reads of 10, 10 and 5; the last comes
  // back short instead of being topped up from the next transfer.
  script->transfers.push_back(std::optional<base::Bytes>(base::Bytes(25, 1)));
  script->transfers.push_back(std::optional<base::Bytes>(base::Bytes{}));  // a zero-length packet
  script->transfers.push_back(std::optional<base::Bytes>(base::Bytes(3, 2)));
  script->transfers.push_back(base::Err{base::IoError(base::IoKind::NotConnected, "USB transfer failed: gone")});
  bulk::BulkReader reader(std::move(script));
  base::Bytes buffer(10);
  std::vector<std::size_t> counts;
  for (int i = 0; i < 3; ++i) counts.push_back(reader.read(buffer).value());
  EXPECT_EQ(counts, (std::vector<std::size_t>{10, 10, 5}));
  auto zlp = reader.read(buffer);
  ASSERT_FALSE(zlp.ok());
  EXPECT_EQ(zlp.error().kind, base::IoKind::TimedOut);  // not the end of the pipe
  // The empty transfer was consumed by the read before, so this one moves on to the 3 bytes.
  EXPECT_EQ(reader.read(buffer).value(), 3u);
  auto gone = reader.read(buffer);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, base::IoKind::NotConnected);
  // The script is empty by now. The earlier error was not remembered, so the reader asks again and
  // reports an idle pipe.
  auto idle = reader.read(buffer);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind, base::IoKind::TimedOut);
  // An empty buffer returns 0 before the pipe is asked; asking it would give TimedOut, as in the
  // read above.
  EXPECT_EQ(reader.read({}).value(), 0u);
}

// An IN pipe whose completions the test hands in.
class Pipe final : public bus::InPipe {
 public:
  base::Result<void, bus::Error> submit(base::Bytes buffer) override {
    submitted.push_back(buffer.size());
    queued.push_back(std::move(buffer));
    return base::ok;
  }
  std::optional<base::Result<base::Bytes, bus::Error>> wait(std::chrono::milliseconds) override {
    // A completion needs a queued buffer to land in, so without either one the wait counts as
    // timed out.
    if (completions.empty() || queued.empty()) return std::nullopt;
    auto done = std::move(completions.front());
    completions.pop_front();
    // Completions take the oldest buffer first. On failure that buffer is dropped, so pending()
    // falls by one for failures as well.
    base::Bytes buffer = std::move(queued.front());
    queued.pop_front();
    if (!done.ok()) return base::Result<base::Bytes, bus::Error>(base::Err{done.error()});
    // The buffer shrinks to the bytes received, as a short transfer would leave it.
    buffer.assign(done->begin(), done->end());
    return base::Result<base::Bytes, bus::Error>(std::move(buffer));
  }
  std::size_t pending() const override { return queued.size(); }

  std::deque<base::Bytes> queued;
  std::vector<std::size_t> submitted;
  std::deque<base::Result<base::Bytes, bus::Error>> completions;
};

TEST(UsbIn, KeepsFourTransfersQueuedAndMapsFailures) {
  auto pipe = std::make_unique<Pipe>();
  Pipe* p = pipe.get();
  usb::UsbIn in(std::move(pipe), 16384);
  // Nothing has completed yet, but this first call is enough to have four buffers queued.
  EXPECT_EQ(in.next_transfer(50ms).value(), std::nullopt);
  EXPECT_EQ(p->submitted, std::vector<std::size_t>(4, 16384));

  p->completions.push_back(base::Bytes{1, 2, 3});
  EXPECT_EQ(in.next_transfer(50ms).value(), (base::Bytes{1, 2, 3}));
  EXPECT_EQ(p->pending(), 4u);  // its buffer went straight back
  // The finished buffer held just 3 bytes, so it must be brought back to full size before it is
  // queued again.
  EXPECT_EQ(p->submitted.back(), 16384u);

  // Both failures are queued up front. The first call must take only one of them, leaving the
  // stall for the call after.
  p->completions.push_back(base::Err{bus::Error{bus::Error::Kind::NoDevice, "No such device"}});
  p->completions.push_back(base::Err{bus::Error{bus::Error::Kind::Other, "the endpoint stalled"}});
  auto gone = in.next_transfer(50ms);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), base::IoError(base::IoKind::NotConnected, "USB transfer failed: No such device"));
  auto stalled = in.next_transfer(50ms);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), base::IoError(base::IoKind::Other, "USB transfer failed: the endpoint stalled"));
  // The first failure leaves 3 buffers, the second call tops them up to 4, and its own failure
  // takes one again.
  EXPECT_EQ(p->pending(), 3u);  // refilled by the next call
}

// Fails each transfer with the given error, or accepts each one when there is none.
class OutPipe final : public bus::OutPipe {
 public:
  explicit OutPipe(std::optional<bus::Error> error) : error_(std::move(error)) {}
  base::Result<void, bus::Error> transfer(base::ByteSpan, std::chrono::milliseconds) override {
    if (error_) return base::Err{*error_};
    return base::ok;
  }

 private:
  std::optional<bus::Error> error_;
};

// The table's strings, destroyed at the end, are read as unset (std::string).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(UsbOut, FailuresByKind) {
  struct Case {
    bus::Error error;
    base::IoError want;
  };
  // A timeout gets a fixed message and drops the pipe's own text; the other two kinds keep that
  // text behind a prefix. The kind matters to callers, who can tell a device that is gone from one
  // that is slow.
  const Case kCases[] = {
      {{bus::Error::Kind::TimedOut, "Operation timed out"},
       {base::IoKind::TimedOut, "the device did not take the data in time"}},
      {{bus::Error::Kind::NoDevice, "No such device"},
       {base::IoKind::NotConnected, "USB transfer failed: No such device"}},
      {{bus::Error::Kind::Other, "Pipe error"}, {base::IoKind::Other, "USB transfer failed: Pipe error"}},
  };
  for (const Case& c : kCases) {
    usb::UsbOut out(std::make_unique<OutPipe>(c.error), 512);
    auto sent = out.transfer(base::Bytes{1}, 2s);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.want) << c.want.text;
  }
  // Shows that success passes through, and that the packet size given at construction is the one
  // BulkWriter will see.
  usb::UsbOut fine(std::make_unique<OutPipe>(std::nullopt), 64);
  EXPECT_TRUE(fine.transfer(base::Bytes{1}, 2s).ok());
  EXPECT_EQ(fine.max_packet_size(), 64u);
}
SW_GCC_FALSE_POSITIVE_END

}  // namespace
}  // namespace usb_host
