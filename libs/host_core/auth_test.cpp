// Device authentication over a loopback TCP control channel, with the real
// Noise handshake, sealing and SPAKE2, a device played by the test kit.

#include "host_core/auth.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/hex.hpp"
#include "host_core/testing/device.hpp"
#include "transport/control.hpp"
#include "transport/testing/device.hpp"
#include "transport/testing/pairing.hpp"
#include "transport/net.hpp"
#include "transport/tcp.hpp"
#include "transport/testing/vault.hpp"

namespace host_core::pairing {
namespace {

using namespace std::chrono_literals;
using protocol::auth::AuthStatus;
using protocol::auth::PairingMethod;
using transport::secure::keys::Identity;
namespace msg = protocol::control;

// Bounds one wait, not a whole exchange, so it costs time only when a message fails to come. Tests
// that need a wait to expire pass 200 or 300 ms instead.
constexpr auto kTimeout = std::chrono::microseconds(2s);

struct Link {
  std::shared_ptr<transport::control::TcpControl> host;
  std::shared_ptr<transport::control::TcpControl> device;
};

// A real TCP connection on loopback, port chosen by the system.
Link connect() {
  // Port 0 lets the system pick a free port; local_addr() then tells which one to dial.
  auto listener = transport::tcp::TcpListener::bind(*transport::net::SocketAddr::parse("127.0.0.1:0"));
  EXPECT_TRUE(listener.ok());
  auto address = listener->local_addr();
  // Dialling before accepting works on one thread: the kernel completes the connection into the
  // listener's queue, where accept() finds it.
  auto dialled = transport::tcp::TcpStream::connect(*address, std::chrono::milliseconds(2000));
  auto accepted = listener->accept(std::chrono::milliseconds(2000));
  // EXPECT rather than ASSERT, because a failed ASSERT returns without a value, which a function
  // returning Link cannot do.
  EXPECT_TRUE(dialled.ok() && accepted.ok() && accepted->has_value());
  auto host = transport::control::TcpControl::create(std::move((*accepted)->first));
  auto device = transport::control::TcpControl::create(std::move(dialled).value());
  EXPECT_TRUE(host.ok() && device.ok());
  return {*host, *device};
}

// Flattens an event to one line so that a test can compare a whole sequence at once. The code's
// digits are left out; the fixture keeps them in last_code_.
std::string describe(const PairingEvent& e) {
  struct {
    std::string operator()(const CodeShown& c) {
      return "shown for " + c.for_device.value_or("-") + " " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.time_left).count()) + "s";
    }
    std::string operator()(const Closed&) { return "closed"; }
    std::string operator()(const Paired& p) { return "paired " + p.peer.name; }
    std::string operator()(const WrongCode& w) { return "wrong " + w.device + " " + std::to_string(w.attempts_left); }
    std::string operator()(const KeyChanged& k) { return "key changed " + k.device; }
  } visitor;
  // The visitor needs an overload for each event type: one that has none fails to compile here.
  return std::visit(visitor, e);
}

// One HostSecurity over an in-memory vault and a hand-moved clock, shared by all links of a test.
// authenticate() runs on another thread in most tests and may raise events there, so what the
// callback writes is guarded by mutex_.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    auto keyring = Keyring::create(transport::testing::MemoryVault::over(vault_));
    EXPECT_TRUE(keyring.ok());
    // The label comes back to the device in the verdict, as 42 and "Studio". The clock callback
    // takes mutex_, which is not recursive, so a test must not call into security_ while it holds
    // that mutex.
    security_ = std::make_shared<HostSecurity>(HostLabel{"Studio", 42},
                                               std::shared_ptr<Keyring>(std::move(keyring).value()),
                                               GateSettings{}, [this] { return now(); });
    security_->on_event([this](PairingEvent e) {
      std::lock_guard lock(mutex_);
      // Each shown code replaces the last, and closing the gate does not clear it, so a test can
      // still present a code that has been closed.
      if (auto* shown = std::get_if<CodeShown>(&e)) last_code_ = shown->code.digits();
      if (auto* paired = std::get_if<Paired>(&e)) paired_.push_back(paired->peer);
      events_.push_back(describe(e));
    });
  }

  Instant now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  // Takes the events and leaves the list empty, so each check sees only what happened since the
  // previous call. A bare events() drops what a setup step raised.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Both ends are kept because they differ on a refusal: the host holds an error, while the
  // device's result is ok and carries the refusing status it received.
  struct Outcome {
    AuthResult<AuthenticatedDevice> host;
    base::Result<testing::DeviceLink, std::string> device;
  };
  // One connection: the host authenticates while the device introduces itself.
  Outcome run(const Identity& device, const testing::DeviceIntro& intro, bool cable = false) {
    Link link = connect();
    // std::launch::async forces a real thread. A deferred task would not start until get(), and
    // device_connect() below would wait for a host that is not running.
    auto host = std::async(std::launch::async, [&] { return authenticate(link.host, *security_, cable, kTimeout); });
    auto dev = testing::device_connect(link.device, device, intro, kTimeout);
    // get() ends the host's task before link, which the lambda holds by reference, goes out of
    // scope.
    return {host.get(), std::move(dev)};
  }
  // Needs an earlier CodeShown event; without one there is no code to parse.
  transport::secure::pairing::PairingCode code() {
    std::lock_guard lock(mutex_);
    return *transport::secure::pairing::PairingCode::parse(last_code_);
  }

  // Shared with the vault under the keyring, so a test can make later saves fail through it.
  std::shared_ptr<transport::testing::VaultState> vault_ = std::make_shared<transport::testing::VaultState>();
  std::shared_ptr<HostSecurity> security_;
  std::mutex mutex_;
  // Moves only through advance(), so the time left on a freshly shown code reads as a full 300 s
  // however slowly the test runs.
  Instant now_ = Instant{} + 1000s;  // guarded by mutex_
  std::vector<std::string> events_;  // guarded by mutex_
  std::string last_code_;            // guarded by mutex_
  std::vector<PairedPeer> paired_;   // guarded by mutex_: the records Paired events carried
  Identity pad_ = Identity::generate();
};

// Follows one device through its pairing: refused, paired with the code, then admitted by its key
// alone. Each step relies on what the one before left in security_.
TEST_F(AuthTest, NewDevicePairsWithTheCodeThenIsKnown) {
  // Unknown and not asking: refused, and a code opens for it.
  auto first = run(pad_, {7, "Pad", PairingMethod::NoPairing, false, nullptr});
  ASSERT_FALSE(first.host.ok());
  EXPECT_EQ(first.host.error().text(), "Pad is not paired (PairingRequired)");
  // A refusal still reaches the device as a proper verdict, so its side succeeds although the
  // host's failed.
  ASSERT_TRUE(first.device.ok()) << first.device.error();
  EXPECT_EQ(first.device->result, (msg::AuthResult{AuthStatus::PairingRequired, false, 42, "Studio"}));
  EXPECT_EQ(events(), std::vector<std::string>{"shown for Pad 300s"});

  // Back with the code: paired.
  auto typed = code();
  // The intro holds only a pointer to the code, so typed must outlive the call.
  auto second = run(pad_, {7, "Pad", PairingMethod::Code, false, &typed});
  ASSERT_TRUE(second.host.ok()) << second.host.error().text();
  EXPECT_TRUE(second.host->newly_paired);
  EXPECT_EQ(second.host->peer.name, "Pad");
  ASSERT_TRUE(second.device.ok()) << second.device.error();
  // The code is proven in both directions: the device has checked the host's proof as well.
  EXPECT_TRUE(second.device->host_proof_verified);
  EXPECT_EQ(second.device->result.status, AuthStatus::Accepted);
  // Pairing uses the code up, so the gate closes right after the paired event.
  EXPECT_EQ(events(), (std::vector<std::string>{"paired Pad", "closed"}));
  EXPECT_TRUE(security_->keyring()->peer(pad_.public_key()).has_value());

  // Known now: accepted without a code; a new name is stored.
  auto third = run(pad_, {7, "Pad Pro", PairingMethod::NoPairing, true, nullptr});
  ASSERT_TRUE(third.host.ok()) << third.host.error().text();
  EXPECT_FALSE(third.host->newly_paired);
  EXPECT_EQ(third.host->peer.name, "Pad Pro");
  // The new name must reach the keyring too, not just the record handed to the session.
  EXPECT_EQ(security_->keyring()->peer(pad_.public_key())->name, "Pad Pro");
  EXPECT_TRUE(events().empty());

  // The sealed channels carry on after the exchange, both ways.
  Link link = connect();
  auto host = std::async(std::launch::async, [&] { return authenticate(link.host, *security_, false, kTimeout); });
  auto dev = testing::device_connect(link.device, pad_, {7, "Pad Pro", PairingMethod::NoPairing, true, nullptr}, kTimeout);
  auto accepted = host.get();
  ASSERT_TRUE(accepted.ok() && dev.ok());
  // Both ends use the sealed channels they got from the exchange, so the Hello is readable only if
  // their keys and message counts still agree.
  ASSERT_TRUE(dev->control->send(testing::sample_hello()).ok());
  auto got = accepted->control->recv(kTimeout);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(std::holds_alternative<msg::Hello>(**got));
}

// Wrong codes count against the gate across links: every try below is a new connection, and the
// count goes 2, 1, 0 before the gate closes.
TEST_F(AuthTest, ThreeWrongCodesCloseTheGateWithALockout) {
  auto first = run(pad_, {7, "Pad", PairingMethod::NoPairing, false, nullptr});
  ASSERT_FALSE(first.host.ok());
  events();
  const std::string right = last_code_;
  // Guarantees a mismatch whatever code was shown: "000000" gives "111111", any other code gives
  // "000000".
  const std::string wrong = right == "000000" ? "111111" : "000000";
  auto bad = *transport::secure::pairing::PairingCode::parse(wrong);
  for (int i = 0; i < 3; ++i) {
    auto r = run(pad_, {7, "Pad", PairingMethod::Code, false, &bad});
    ASSERT_FALSE(r.host.ok());
    EXPECT_EQ(r.host.error().text(), "Pad used a wrong pairing code");
    ASSERT_TRUE(r.device.ok()) << r.device.error();
    EXPECT_EQ(r.device->result.status, AuthStatus::WrongCode);
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"wrong Pad 2", "wrong Pad 1", "wrong Pad 0", "closed"}));

  // Within the lockout: the right code is refused, and no code opens by itself.
  auto good = *transport::secure::pairing::PairingCode::parse(right);
  auto late = run(pad_, {7, "Pad", PairingMethod::Code, false, &good});
  ASSERT_FALSE(late.host.ok());
  EXPECT_EQ(late.device->result.status, AuthStatus::PairingClosed);
  Identity other = Identity::generate();
  // Another identity with another id is turned away as well, so the lockout belongs to the gate
  // and not to the device that used the wrong codes.
  auto stranger = run(other, {8, "Phone", PairingMethod::NoPairing, false, nullptr});
  EXPECT_EQ(stranger.device->result.status, AuthStatus::PairingClosed);
  EXPECT_TRUE(events().empty());

  // Moves the fixture's clock past the lockout without any real waiting; the next unpaired device
  // then gets a code of its own.
  advance(61s);
  auto after = run(other, {8, "Phone", PairingMethod::NoPairing, false, nullptr});
  EXPECT_EQ(after.device->result.status, AuthStatus::PairingRequired);
  EXPECT_EQ(events(), std::vector<std::string>{"shown for Phone 300s"});
}

TEST_F(AuthTest, CablePairingWithoutACode) {
  auto refused = run(pad_, {9, "Tab", PairingMethod::NoPairing, false, nullptr}, /*cable=*/true);
  ASSERT_FALSE(refused.host.ok());
  // Over the cable the refusal also tells the device that it may pair without a code, which it
  // does on its next link.
  EXPECT_TRUE(refused.device->result.pairing_without_code);
  EXPECT_EQ(refused.device->result.status, AuthStatus::PairingRequired);
  events();

  auto paired = run(pad_, {9, "Tab", PairingMethod::WithoutCode, false, nullptr}, true);
  ASSERT_TRUE(paired.host.ok()) << paired.host.error().text();
  EXPECT_TRUE(paired.host->newly_paired);
  EXPECT_EQ(events(), std::vector<std::string>{"paired Tab"});

  Identity other = Identity::generate();
  // The same request without the cable is refused and leaves nothing in the keyring: the method
  // counts only together with cable_trusted.
  auto network = run(other, {10, "Net", PairingMethod::WithoutCode, false, nullptr}, false);
  ASSERT_FALSE(network.host.ok());
  EXPECT_FALSE(network.device->result.pairing_without_code);
  EXPECT_FALSE(security_->keyring()->peer(other.public_key()).has_value());
}

TEST_F(AuthTest, KnownIdWithANewKeyIsReported) {
  // Stores the pairing directly, so no event precedes the ones checked below.
  ASSERT_TRUE(security_->keyring()->remember(PairedPeer::now(pad_.public_key(), 7, "Pad")).ok());
  Identity reinstalled = Identity::generate();
  // The device says it is paired and gives the known id 7, but its key is not in the keyring. The
  // id alone does not admit it; it only turns the refusal into a report of a changed key.
  auto r = run(reinstalled, {7, "Pad", PairingMethod::NoPairing, true, nullptr});
  ASSERT_FALSE(r.host.ok());
  EXPECT_EQ(r.host.error().text(), "Pad is not paired (PairingRequired), and its key changed");
  // The change is reported before the new code is shown.
  EXPECT_EQ(events(), (std::vector<std::string>{"key changed Pad", "shown for Pad 300s"}));

  // A paired device that does not say it is paired is refused; its pairing stays.
  auto unsure = run(pad_, {7, "Pad", PairingMethod::NoPairing, false, nullptr});
  ASSERT_FALSE(unsure.host.ok());
  // The key is known here, yet the status is the same as for a stranger, so the device has to pair
  // again.
  EXPECT_EQ(unsure.device->result.status, AuthStatus::PairingRequired);
  EXPECT_TRUE(security_->keyring()->peer(pad_.public_key()).has_value());
}

// A device paired again after the clock went back: the keyring raises its
// last use past the stored one, and the session and the event get that record.
TEST_F(AuthTest, PairingAgainCarriesTheRecordAsStored) {
  constexpr std::uint64_t kIn2100 = 4'102'444'800;
  // The stored last use lies in the year 2100, ahead of the real clock, as if that clock had since
  // been set back.
  ASSERT_TRUE(security_->keyring()->remember(PairedPeer{"Tab", pad_.public_key(), 9, kIn2100}).ok());
  auto paired = run(pad_, {9, "Tab", PairingMethod::WithoutCode, false, nullptr}, /*cable=*/true);
  ASSERT_TRUE(paired.host.ok()) << paired.host.error().text();
  const auto stored = security_->keyring()->peer(pad_.public_key());
  ASSERT_TRUE(stored.has_value());
  // The last use has to grow even when the clock is behind: 4'102'444'800 becomes 4'102'444'801
  // instead of dropping to the present time.
  EXPECT_EQ(stored->last_used, kIn2100 + 1);
  EXPECT_EQ(paired.host->peer, *stored);
  // Taken only after the last call into security_, whose clock callback locks the same mutex.
  std::lock_guard lock(mutex_);
  EXPECT_EQ(paired_, std::vector<PairedPeer>{*stored});
}

TEST_F(AuthTest, StoreFailureSendsNothing) {
  auto first = run(pad_, {7, "Pad", PairingMethod::NoPairing, false, nullptr});
  events();
  auto typed = code();
  // Set after the first run, so the code is already open and the save that fails is the one for
  // the new pairing.
  vault_->fail_save(std::string("disk full"));
  Link link = connect();
  auto host = std::async(std::launch::async, [&] { return authenticate(link.host, *security_, false, kTimeout); });
  // The device waits in vain for its verdict here, so it gets a shorter limit than the host.
  auto dev = testing::device_connect(link.device, pad_, {7, "Pad", PairingMethod::Code, false, &typed},
                                     std::chrono::microseconds(300ms));
  auto result = host.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is<AuthError::Store>());
  EXPECT_FALSE(dev.ok()) << "no verdict is sent";
  // With no paired event and no verdict, neither the listener nor the device is told of a pairing
  // that was not stored.
  EXPECT_TRUE(events().empty());
}

// The first message, in the clear, and the Noise messages.
TEST_F(AuthTest, FirstMessagesTable) {
  // device plays the far end by hand on the test's thread. An empty reject means the case expects
  // no particular answer.
  struct Case {
    const char* what;
    std::function<void(transport::control::TcpControl&)> device;
    std::string error;
    std::optional<msg::RejectReason> reject;
  };
  const Case cases[] = {
      {"a Hello first", [](auto& c) { ASSERT_TRUE(c.send(testing::sample_hello()).ok()); },
       "unexpected message during the secure handshake", msg::RejectReason::InvalidHello},
      {"silence", [](auto&) {}, "the peer did not finish the secure handshake in time", std::nullopt},
      {"a third message of 63 bytes",
       [this](auto& c) {
         // A genuine first message brings the host as far as the third one, so that only the
         // length of 63 bytes is wrong.
         auto state = transport::secure::handshake::builder_state(pad_.secret(), false);
         base::Bytes first;
         ASSERT_TRUE(state->write_message({}, first).ok());
         msg::HandshakeStart start;
         std::copy(first.begin(), first.end(), start.message.begin());
         ASSERT_TRUE(c.send(start).ok());
         auto answer = c.recv(kTimeout);
         ASSERT_TRUE(answer.ok() && answer->has_value());
         ASSERT_TRUE(c.send(msg::Handshake{base::Bytes(63, 1)}).ok());
       },
       "unexpected message during the secure handshake", std::nullopt},
  };
  for (const auto& c : cases) {
    Link link = connect();
    auto host = std::async(std::launch::async, [&] {
      // Short, because the silent case has to sit through the whole wait.
      return authenticate(link.host, *security_, false, std::chrono::microseconds(300ms));
    });
    c.device(*link.device);
    auto result = host.get();
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().text(), c.error) << c.what;
    // authenticate() has returned by now, so a Reject is already on its way and 50 ms is enough.
    auto answer = link.device->recv(std::chrono::microseconds(50ms));
    if (c.reject) {
      ASSERT_TRUE(answer.ok() && answer->has_value()) << c.what;
      EXPECT_EQ(std::get<msg::Reject>(**answer), (msg::Reject{6, *c.reject})) << c.what;
    }
  }
}

// What stands where the third Noise message belongs: only a tag that names no
// message is an unexpected message; anything else that cannot be read is the
// channel's failure and keeps its own text.
TEST_F(AuthTest, ThirdMessageFailures) {
  struct Case {
    const char* what;
    // Gets two handles on one connection: the raw stream for bytes that the control channel would
    // not frame, and the channel for proper messages.
    std::function<void(transport::tcp::TcpStream&, transport::control::TcpControl&)> third;
    std::string error;
  };
  // The hex strings are whole frames, four length bytes and then the tag: 0000000121 is length 1
  // with tag 21, 000000010a is tag 0a with nothing after it, and 00000000 claims a frame without
  // even a tag.
  const Case cases[] = {
      {"an unknown tag", [](auto& raw, auto&) { ASSERT_TRUE(raw.write_all(*base::from_hex("0000000121")).ok()); },
       "unexpected message during the secure handshake"},
      {"a Hello", [](auto&, auto& c) { ASSERT_TRUE(c.send(testing::sample_hello()).ok()); },
       "unexpected message during the secure handshake"},
      {"a Handshake without a message",
       [](auto& raw, auto&) { ASSERT_TRUE(raw.write_all(*base::from_hex("000000010a")).ok()); },
       "protocol error: invalid value in field `handshake`"},
      {"a frame length of 0", [](auto& raw, auto&) { ASSERT_TRUE(raw.write_all(*base::from_hex("00000000")).ok()); },
       "protocol error: invalid value in field `frame length`"},
      {"the device hangs up", [](auto& raw, auto&) { raw.shutdown(); }, "connection closed by the peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = transport::tcp::TcpListener::bind(*transport::net::SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok());
    auto dialled = transport::tcp::TcpStream::connect(*listener->local_addr(), std::chrono::milliseconds(2000));
    auto accepted = listener->accept(std::chrono::milliseconds(2000));
    ASSERT_TRUE(dialled.ok() && accepted.ok() && accepted->has_value());
    // Cloned before the stream is moved into the control channel, as the test has no other way to
    // the raw bytes afterwards.
    auto raw = dialled->try_clone();
    ASSERT_TRUE(raw.ok());
    auto host_end = transport::control::TcpControl::create(std::move((*accepted)->first));
    auto device = transport::control::TcpControl::create(std::move(dialled).value());
    ASSERT_TRUE(host_end.ok() && device.ok());
    std::shared_ptr<transport::control::ControlChannel> host_channel = *host_end;
    auto host = std::async(std::launch::async, [&] {
      return authenticate(host_channel, *security_, false, std::chrono::microseconds(2s));
    });
    auto state = transport::secure::handshake::builder_state(pad_.secret(), false);
    base::Bytes first;
    ASSERT_TRUE(state->write_message({}, first).ok());
    msg::HandshakeStart start;
    std::copy(first.begin(), first.end(), start.message.begin());
    ASSERT_TRUE((*device)->send(start).ok());
    // Waiting for the host's answer makes sure that it has taken the first message, so what the
    // case sends next stands in the third one's place.
    auto answer = (*device)->recv(kTimeout);
    ASSERT_TRUE(answer.ok() && answer->has_value());
    // A failed ASSERT inside the case leaves only that lambda; the test goes on to collect the
    // host's result.
    c.third(*raw, **device);
    auto result = host.get();
    ASSERT_FALSE(result.ok());
    // A hang-up or a malformed frame at this point is also a Handshake error, not a Transport one;
    // only the text keeps the cause.
    EXPECT_TRUE(result.error().is<AuthError::Handshake>());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST_F(AuthTest, AProofThatNeverComesIsAWrongCode) {
  run(pad_, {7, "Pad", PairingMethod::NoPairing, false, nullptr});
  events();
  auto typed = code();
  Link link = connect();
  auto host = std::async(std::launch::async, [&] {
    return authenticate(link.host, *security_, false, std::chrono::microseconds(200ms));
  });
  // The device's steps are done one by one here, so that the exchange can stop between the
  // challenge and the proof.
  auto established = transport::testing::device_handshake(*link.device, pad_, kTimeout);
  ASSERT_TRUE(established.ok());
  auto sealed = transport::testing::device_sealed_control(link.device, established->keys);
  transport::testing::DevicePairing side_a(typed);
  msg::Introduce intro;
  intro.device_id = 7;
  intro.pairing_method = PairingMethod::Code;
  std::copy(side_a.message().begin(), side_a.message().end(), intro.spake2_message.begin());
  intro.device_name = "Pad";
  ASSERT_TRUE(sealed->send(intro).ok());
  auto challenge = sealed->recv(kTimeout);
  ASSERT_TRUE(challenge.ok() && challenge->has_value());
  // The host has sent its part of the code exchange, so from here the only thing it waits for is
  // the device's proof.
  EXPECT_TRUE(std::holds_alternative<msg::PairChallenge>(**challenge));
  // ... and the device never answers.
  auto result = host.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Pad used a wrong pairing code");
  // Silence costs an attempt just as a wrong proof does: three tries become two.
  EXPECT_EQ(events(), std::vector<std::string>{"wrong Pad 2"});
}

TEST_F(AuthTest, AnotherProtocolVersionIsRefused) {
  auto listener = transport::tcp::TcpListener::bind(*transport::net::SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok());
  auto device = transport::tcp::TcpStream::connect(*listener->local_addr(), std::chrono::milliseconds(2000));
  auto accepted = listener->accept(std::chrono::milliseconds(2000));
  ASSERT_TRUE(device.ok() && accepted.ok() && accepted->has_value());
  auto host = transport::control::TcpControl::create(std::move((*accepted)->first));
  ASSERT_TRUE(host.ok());

  // A HandshakeStart framed as version 5: length (4) | tag | "SWON" | version.
  auto frame = msg::encode_frame(msg::HandshakeStart{});
  // The version starts at offset 4 + 1 + 4 = 9 and takes two bytes, high byte first, so 0 and 5
  // make version 5. The rest of the frame stays valid.
  ASSERT_TRUE(frame.ok());
  (*frame)[9] = 0;
  (*frame)[10] = 5;
  ASSERT_TRUE(device->write_all(*frame).ok());
  // No second thread is needed: the frame is already in the socket, and the host answers and
  // returns without waiting for more.
  auto result = authenticate(*host, *security_, false, kTimeout);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "the client uses another protocol version");

  // The device's end becomes a control channel only now, since the altered frame had to go out as
  // raw bytes. The Reject comes in the clear, so no keys are needed to read it.
  auto reader = transport::control::TcpControl::create(std::move(device).value());
  ASSERT_TRUE(reader.ok());
  auto answer = (*reader)->recv(kTimeout);
  ASSERT_TRUE(answer.ok() && answer->has_value());
  EXPECT_EQ(std::get<msg::Reject>(**answer), (msg::Reject{6, msg::RejectReason::UnsupportedVersion}));
}

}  // namespace
}  // namespace host_core::pairing
