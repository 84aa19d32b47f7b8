/*
 * Runs the two ends of the secure handshake against each other over an in-memory control link and
 * checks what each end reports: matching keys, peer key and hash, or one exact error. Where both
 * ends must talk, at least one runs through std::async, because an end waits for the other's
 * messages and a single thread would stall. Some tests need no second thread: one steps the Noise
 * states by hand, one plants a message on the link beforehand and one compares error texts.
 */
#include "transport/secure/handshake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "transport/testing/device.hpp"
#include "transport/testing/memory.hpp"

namespace transport::secure::handshake {
namespace {

using testing::MemoryControl;

// SecretArray content is compared through data(), over the full 32 bytes of a Key.
bool same(const keys::Key& a, const keys::Key& b) { return std::equal(a.data(), a.data() + 32, b.data()); }

struct Pair {
  // Both pointers start out null and std::tie assigns them from one pair() call, so the two ends
  // belong to the same link.
  Pair() { std::tie(host, device) = MemoryControl::pair(); }
  std::shared_ptr<MemoryControl> host, device;
};

TEST(Handshake, HostAndDeviceAgreeOnKeysPeersAndHash) {
  Pair link;
  keys::Identity host_id = keys::Identity::generate(), device_id = keys::Identity::generate();
  // The lambda holds references to link and device_id. Both are declared before the future, whose
  // destructor waits for the task, so they outlive the thread even if an assertion returns early.
  auto device = std::async(std::launch::async, [&] { return testing::device_handshake(*link.device, device_id); });
  auto host = testing::host_handshake(*link.host, host_id);
  auto dev = device.get();
  // These must be ASSERT, not EXPECT: the lines below dereference both results, which hold no
  // value after an error.
  ASSERT_TRUE(host.ok()) << host.error();
  ASSERT_TRUE(dev.ok()) << dev.error();
  EXPECT_EQ(host->peer, device_id.public_key());
  EXPECT_EQ(dev->peer, host_id.public_key());
  EXPECT_EQ(host->hash, dev->hash);
  // Send on one end pairs with receive on the other. Comparing send with send would fail, since
  // the directions have keys of their own.
  EXPECT_TRUE(same(host->keys.control_send, dev->keys.control_recv));
  EXPECT_TRUE(same(host->keys.control_recv, dev->keys.control_send));
  EXPECT_TRUE(same(host->keys.video_send, dev->keys.video_recv));
  EXPECT_TRUE(same(host->keys.video_recv, dev->keys.video_send));
}

TEST(Handshake, EstablishRefusesAHandshakeMissingItsLastMessage) {
  keys::Identity a = keys::Identity::generate(), b = keys::Identity::generate();
  // The flag is true for the responder, here and in establish() below.
  auto initiator = builder_state(a.secret(), false);
  auto responder = builder_state(b.secret(), true);
  ASSERT_TRUE(initiator.ok() && responder.ok());
  base::Bytes m1, m2;
  // Two of the three messages pass. Each state then has next_ at 2 while the pattern has 3
  // messages, so is_finished() is false on both sides.
  ASSERT_TRUE(initiator->write_message({}, m1).ok());
  ASSERT_TRUE(responder->read_message(m1).ok());
  ASSERT_TRUE(responder->write_message({}, m2).ok());
  ASSERT_TRUE(initiator->read_message(m2).ok());
  // The initiator already holds the responder's key; only the finish is missing.
  auto r = establish(std::move(*responder), true);
  auto i = establish(std::move(*initiator), false);
  EXPECT_EQ(r.error(), HandshakeError::failed(kNotFinished));
  EXPECT_EQ(i.error(), HandshakeError::failed(kNotFinished));
  EXPECT_EQ(i.error().text(), "the secure handshake failed: the handshake did not finish");
}

TEST(Handshake, HostRefusesAPeerKeyOfSmallOrder) {
  Pair link;
  keys::Identity host_id = keys::Identity::generate();
  // This device_handshake() call gets a prepared Noise initiator in place of an identity, so the
  // device can present a key that Identity::generate() would not give.
  auto device = std::async(std::launch::async,
                           [&] { return testing::device_handshake(*link.device, testing::small_order_initiator()); });
  auto host = testing::host_handshake(*link.host, host_id);
  // The device's messages verified; only the key check refuses it.
  EXPECT_TRUE(device.get().ok());
  // The refusal is the host's alone: the device has nothing left to read after its last message,
  // so it reports success.
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().text(), "the secure handshake failed: the peer's key is of small order");
}

TEST(Handshake, BothSidesMustUseThePrologue) {
  Pair link;
  keys::Identity host_id = keys::Identity::generate(), device_id = keys::Identity::generate();
  // The prologue goes into the hash before the first message, so a differing one makes the two
  // transcripts differ from the start. Message 1 has no tag and still passes; the device notices
  // at message 2, whose encrypted static key is authenticated against that hash.
  const std::array<std::uint8_t, 6> kOldVersion = {'S', 'W', 'O', 'N', 0x00, 0x05};
  auto state = noise::Builder(*noise::parse(kProtocolName))
                   .local_private_key(device_id.secret())
                   .prologue(kOldVersion)
                   .build_initiator();
  auto device = std::async(std::launch::async,
                           [&] { return testing::device_handshake(*link.device, std::move(state).value()); });
  // The host needs a thread too. It returns only once the link closes, and close() is called
  // further down by this thread.
  auto host = std::async(std::launch::async, [&] { return testing::host_handshake(*link.host, host_id); });
  auto dev = device.get();
  ASSERT_FALSE(dev.ok());
  // Checks just the kind of error; the reason inside Failed is left open.
  EXPECT_TRUE(dev.error().is<HandshakeError::Failed>()) << dev.error();
  // The device gives up; the host, waiting for the last message, sees it go.
  link.device->close();
  // get() has to come after close(), or it would wait for a host that is itself still waiting.
  EXPECT_EQ(host.get().error(), HandshakeError::transport(TransportError::closed()));
}

TEST(HandshakeError, Texts) {
  using protocol::control::RejectReason;
  // Each case pairs an error with its full text. The two rejections differ in reason and version,
  // which shows that both values reach the message.
  struct Case {
    HandshakeError error;
    const char* text;
  } kCases[] = {
      {HandshakeError::transport(TransportError::closed()), "connection closed by the peer"},
      {HandshakeError::timed_out(), "the peer did not finish the secure handshake in time"},
      {HandshakeError::cancelled(), "cancelled"},
      {HandshakeError::rejected(RejectReason::Busy, 6), "the host refused the session: Busy (host protocol version 6)"},
      {HandshakeError::rejected(RejectReason::UnsupportedVersion, 7),
       "the host refused the session: UnsupportedVersion (host protocol version 7)"},
      {HandshakeError::unexpected_message(), "unexpected message during the secure handshake"},
      {HandshakeError::failed(kUnsupportedParameters), "the secure handshake failed: unsupported Noise parameters"},
      {HandshakeError::failed(kHashLength), "the secure handshake failed: unexpected handshake hash length"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(Handshake, DeviceSeesTheHostsReject) {
  Pair link;
  keys::Identity device_id = keys::Identity::generate();
  // Sent before the device starts, so the message waits on the link and the test can run on one
  // thread.
  ASSERT_TRUE(link.host->send(protocol::control::Reject{6, protocol::control::RejectReason::Busy}).ok());
  auto dev = testing::device_handshake(*link.device, device_id);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error(), HandshakeError::rejected(protocol::control::RejectReason::Busy, 6));
}

}  // namespace
}  // namespace transport::secure::handshake
