/*
 * Checks the device search and the invitation in two stages. The first compares encoders and
 * decoders with hand-written hex and with tables that alter one field at a time; the second runs
 * discover_devices_on and send_invite over real loopback sockets. There a FakeDevice reads
 * datagrams on a thread of its own and passes them to a handler, which records them and may send
 * replies. Timing checks on the sockets use lower bounds that follow from the schedule and
 * generous upper ones, because a busy machine can delay a datagram but cannot send it early.
 */
#include "transport/device_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/hex.hpp"
#include "transport/detail/schedule.hpp"
#include "transport/testing/discovery_device.hpp"

namespace transport::device_discovery {
namespace {

using namespace std::chrono_literals;
using net::IpAddr;
using net::SocketAddr;
using udp::UdpSocket;
using Clock = std::chrono::steady_clock;

base::Bytes from_hex(std::string_view hex) { return *base::from_hex(hex); }

// When the datagram last read from `socket` came in, as the system stamped it
// on arrival: unlike the time its reader got to it, this does not move with
// how busy the machine is. On loopback it is when it was sent.
std::chrono::system_clock::time_point arrived(const UdpSocket& socket) {
#if defined(SIOCGSTAMP)
  // The stamp is wall-clock time, which is why callers subtract a system_clock start and not a
  // steady_clock one. The ioctl reports on the last datagram handed to the reader, so it has to
  // run before the next read on the same socket.
  timeval stamp{};
  if (::ioctl(socket.fd(), SIOCGSTAMP, &stamp) == 0) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(stamp.tv_sec) +
                                                 std::chrono::microseconds(stamp.tv_usec));
  }
#endif
  // Without a stamp the time of this call stands in. It can be later than the arrival but not
  // earlier, so a check such as "at least 100 ms after the start" cannot fail because of it.
  return std::chrono::system_clock::now();
}

// The fixed fields are all inside the accepted ranges, so when a test changes one of them, an
// error can be put down to that change.
DeviceAnnouncement tablet(std::uint64_t id, std::string name) {
  return {id, 2388, 1668, 120000, 80, std::move(name), "iPad14,5"};
}

TEST(EncodeDeviceQuery, Layout) {
  const auto q = encode_device_query("Mac", 0x0102030405060708ull);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(base::to_hex(*q),
            "53574851"          // "SWHQ"
            "0006"              // version
            "0102030405060708"  // host id
            "03" "4d6163");     // name
}

// The length limit is inclusive: 64 bytes pass and 65 fail, and that error carries both the actual
// length and the limit. An empty name or one with a control character is reported by field name
// instead.
TEST(EncodeDeviceQuery, RefusesBadNames) {
  EXPECT_EQ(encode_device_query("", 1).error(), ProtocolError::invalid_field("host name"));
  EXPECT_EQ(encode_device_query("a\x1f", 1).error(), ProtocolError::invalid_field("host name"));
  EXPECT_EQ(encode_device_query(std::string(65, 'n'), 1).error(), ProtocolError::too_long(65, 64));
  EXPECT_TRUE(encode_device_query(std::string(64, 'n'), 1).ok());
}

// "SWDA", version 6, device id, 2388 x 1668, 120 Hz, battery 80 %,
// name "Tab", model "M1".
constexpr std::string_view kAnswerHex =
    "53574441" "0006" "00000000000000aa" "0954" "0684" "0001d4c0" "50" "03546162" "024d31";

// The last comparison encodes the result again and expects the original bytes. This ties the
// test-side encoder to the hand-written hex, which matters because the table below builds its
// datagrams with that encoder.
TEST(DecodeDeviceReply, ReadsEveryField) {
  const auto a = decode_device_reply(from_hex(kAnswerHex));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(*a, (DeviceAnnouncement{0xaa, 2388, 1668, 120000, 80, "Tab", "M1"}));
  EXPECT_EQ(testing::encode_device_reply(*a), from_hex(kAnswerHex));
}

// Sends announcements through the test-side encoder and then the decoder under test. Many rows sit
// on the edge of a range: a width of 8193 fails while a height of 8192 passes, and a refresh rate
// of 480000 passes while 480001 and 999 fail. An empty model is accepted, an empty name is not.
TEST(DecodeDeviceReply, Cases) {
  struct Case {
    const char* what;
    DeviceAnnouncement announcement;
    std::optional<ProtocolError> error;
  };
  const auto with = [](auto change) {
    DeviceAnnouncement a = tablet(1, "Tab");
    change(a);
    return a;
  };
  const Case kCases[] = {
      {"battery 255 is none", with([](auto& a) { a.battery.reset(); }), std::nullopt},
      {"battery 100", with([](auto& a) { a.battery = 100; }), std::nullopt},
      {"battery 101", with([](auto& a) { a.battery = 101; }), ProtocolError::invalid_field("battery")},
      {"empty model", with([](auto& a) { a.device_model.clear(); }), std::nullopt},
      {"empty name", with([](auto& a) { a.device_name.clear(); }), ProtocolError::invalid_field("device name")},
      {"name of 64 bytes", with([](auto& a) { a.device_name.assign(64, 'n'); }), std::nullopt},
      {"name of 65 bytes", with([](auto& a) { a.device_name.assign(65, 'n'); }), ProtocolError::too_long(65, 64)},
      {"model of 65 bytes", with([](auto& a) { a.device_model.assign(65, 'm'); }), ProtocolError::too_long(65, 64)},
      {"tab in name", with([](auto& a) { a.device_name = "a\tb"; }), ProtocolError::invalid_field("device name")},
      {"C1 control in model", with([](auto& a) { a.device_model = "\xC2\x9F"; }),
       ProtocolError::invalid_field("device model")},
      {"name not UTF-8", with([](auto& a) { a.device_name = "\xED\xA0\x80"; }),
       ProtocolError::invalid_field("device name")},
      {"width 0", with([](auto& a) { a.panel_width = 0; }), ProtocolError::invalid_field("panel width")},
      {"width 8193", with([](auto& a) { a.panel_width = 8193; }), ProtocolError::invalid_field("panel width")},
      {"height 8192", with([](auto& a) { a.panel_height = 8192; }), std::nullopt},
      {"height 0", with([](auto& a) { a.panel_height = 0; }), ProtocolError::invalid_field("panel height")},
      {"refresh 999", with([](auto& a) { a.refresh_millihertz = 999; }), ProtocolError::invalid_field("refresh rate")},
      {"refresh 480000", with([](auto& a) { a.refresh_millihertz = 480000; }), std::nullopt},
      {"refresh 480001", with([](auto& a) { a.refresh_millihertz = 480001; }),
       ProtocolError::invalid_field("refresh rate")},
  };
  for (const auto& c : kCases) {
    const auto r = decode_device_reply(testing::encode_device_reply(c.announcement));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      // The whole error is compared, not just the failure, so a row cannot pass because a check on
      // another field refused it.
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, c.announcement) << c.what;
    }
  }
}

TEST(DecodeDeviceReply, FramingErrors) {
  const base::Bytes good = from_hex(kAnswerHex);
  base::Bytes extra = good;
  extra.push_back(0);
  EXPECT_EQ(decode_device_reply(extra).error(), ProtocolError::trailing_bytes());
  // Cuts the 30-byte datagram at each length from 0 to 29. Even a cut inside the four magic bytes
  // has to be reported as truncated and not as bad magic, so length must be tested before content.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(decode_device_reply(base::ByteSpan(good).first(n)).error(), ProtocolError::truncated()) << n;
  base::Bytes magic = good;
  magic[3] = 'B';
  EXPECT_EQ(decode_device_reply(magic).error(), ProtocolError::bad_magic());
  base::Bytes version = good;
  // The version is big-endian in bytes 4 and 5, so this turns 0006 into 0005.
  version[5] = 5;
  EXPECT_EQ(decode_device_reply(version).error().text(), "peer uses protocol version 5, this side uses 6");
}

// Port 47800 is bab8 in hex. The stream port is 0 here, which is allowed as long as the control
// port is set.
TEST(EncodeInvite, Layout) {
  const auto b = encode_invite({"Mac", 0xaa, 0x0102030405060708ull, 9, 47800, 0});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(base::to_hex(*b),
            "53574956"          // "SWIV"
            "0006"              // version
            "00000000000000aa"  // device id
            "0102030405060708"  // host id
            "00000009"          // invite number
            "bab8" "0000"       // control and stream ports
            "03" "4d6163");     // host name
}

// Both ports at zero is an error, one at zero is not: the last case has only a stream port and is
// refused for its name alone.
TEST(EncodeInvite, RefusesWhatCannotBeSent) {
  EXPECT_EQ(encode_invite({"Mac", 1, 2, 3, 0, 0}).error().text(), "invalid value in field `host ports`");
  EXPECT_EQ(encode_invite({"", 1, 2, 3, 47800, 0}).error(), ProtocolError::invalid_field("host name"));
  EXPECT_EQ(encode_invite({std::string(65, 'n'), 1, 2, 3, 0, 47801}).error(), ProtocolError::too_long(65, 64));
}

// An answer is 4 + 2 + 8 + 4 + 1 = 19 bytes. The rejected rows each depart from the accepted one
// in a single respect, which shows that one mismatch is enough.
TEST(ReadInviteAnswer, AcceptsOnlyTheExactAnswer) {
  const Invite invite{"Mac", 0xaa, 1, 42, 47800, 0};
  struct Case {
    const char* what;
    base::Bytes datagram;
    // None stands for a datagram that must be rejected.
    std::optional<bool> busy;
  };
  const auto answer = [](std::uint64_t id, std::uint32_t n, std::uint8_t a) {
    return testing::encode_invite_answer(id, n, a);
  };
  base::Bytes longer = answer(0xaa, 42, 1);
  longer.push_back(0);
  base::Bytes shorter = answer(0xaa, 42, 1);
  shorter.pop_back();
  base::Bytes magic = answer(0xaa, 42, 1);
  magic[0] = 'X';
  base::Bytes version = answer(0xaa, 42, 1);
  version[5] = 7;
  const Case kCases[] = {
      {"accepts", answer(0xaa, 42, 1), false},
      {"busy", answer(0xaa, 42, 2), true},
      {"answer 0", answer(0xaa, 42, 0), std::nullopt},
      {"answer 3", answer(0xaa, 42, 3), std::nullopt},
      {"another invite number", answer(0xaa, 43, 1), std::nullopt},
      {"another device", answer(0xab, 42, 1), std::nullopt},
      {"20 bytes", longer, std::nullopt},
      {"18 bytes", shorter, std::nullopt},
      {"bad magic", magic, std::nullopt},
      {"version 7", version, std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto r = read_invite_answer(c.datagram, invite);
    EXPECT_EQ(r.has_value(), c.busy.has_value()) << c.what;
    if (r && c.busy) {
      EXPECT_EQ(r->busy, *c.busy) << c.what;
    }
  }
}

// Drives the schedule with made-up times, so nothing here sleeps or depends on the machine. The
// object remembers which passes it has handed out, so the order of the calls matters: a send_due
// that returns true uses up one pass.
TEST(Schedule, SendsAtEachIntervalUntilTheDeadline) {
  const Clock::time_point t0{};
  // A 600 ms search: passes at 0, 100 and 200 ms, answers until 600 ms.
  detail::Schedule s(t0, 600ms, 100ms, 3);
  EXPECT_TRUE(s.send_due(t0));
  EXPECT_FALSE(s.send_due(t0));
  EXPECT_EQ(s.wait(t0, 1h), 100ms);
  EXPECT_EQ(s.wait(t0 + 40ms, 20ms), 20ms);  // held to the cap
  EXPECT_FALSE(s.send_due(t0 + 99ms));
  EXPECT_EQ(s.wait(t0 + 99900us, 1h), 1ms);  // at least 1 ms
  EXPECT_TRUE(s.send_due(t0 + 100ms));
  // The third pass was due at 200 ms; asking 50 ms late still yields it.
  EXPECT_TRUE(s.send_due(t0 + 250ms));
  EXPECT_FALSE(s.send_due(t0 + 400ms));  // three passes only
  EXPECT_EQ(s.wait(t0 + 250ms, 1h), 350ms);  // then until the deadline
  EXPECT_FALSE(s.expired(t0 + 599ms));
  EXPECT_TRUE(s.expired(t0 + 600ms));
}

// A device on 127.0.0.1 that hands each datagram it gets to a handler on a
// thread of its own.
class FakeDevice {
 public:
  using Handler = std::function<void(base::ByteSpan, const SocketAddr& from, UdpSocket& socket)>;

  // The short read timeout brings the loop in start back to its stop_ test about every 10 ms when
  // no datagram comes.
  FakeDevice() : socket_(bind_loopback()) { (void)socket_.set_read_timeout(10ms); }
  // The thread uses the socket and the flag, so it must end before they are destroyed; destroying
  // a std::thread that is still joinable would also terminate the program.
  ~FakeDevice() { stop(); }

  SocketAddr address() const { return *socket_.local_addr(); }

  // The handler runs on the device's thread, so state it shares with the running test needs a lock
  // or an atomic.
  void start(Handler handler) {
    thread_ = std::thread([this, handler = std::move(handler)] {
      std::array<std::uint8_t, 512> buf{};
      while (!stop_) {
        auto got = socket_.recv_from(buf);
        // A timeout gives no datagram and just leads back to the stop test. The handler sees the
        // bytes received, not the whole buffer, and gets the socket so that its replies can come
        // from the address that was queried.
        if (got) handler(base::ByteSpan(buf).first(got->first), got->second, socket_);
      }
    });
  }
  // May be called more than once, or without start: after the join the thread is no longer
  // joinable, so the destructor's call has nothing left to wait for.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  static UdpSocket bind_loopback(const char* ip = "127.0.0.1") {
    auto s = UdpSocket::bind({*IpAddr::parse(ip), 0});
    if (!s) ADD_FAILURE() << s.error().text;
    return std::move(*s);
  }

 private:
  UdpSocket socket_;
  // Atomic because the test's thread sets it while the device's thread polls it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With 10 s to search but nobody to ask, a return within 1 s shows that an empty target list skips
// the wait.
TEST(DiscoverDevices, NoTargetsGivesNothingAtOnce) {
  const auto start = Clock::now();
  const auto r = discover_devices_on({}, "Mac", 1, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(DiscoverDevices, BadHostNameIsInvalidInput) {
  const SocketAddr target{IpAddr::v4(127, 0, 0, 1), 9};
  const auto r = discover_devices_on({&target, 1}, "", 1, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::IoKind::InvalidInput);
  EXPECT_EQ(r.error().text, "invalid value in field `host name`");
}

// The first query gets five answers: two for device 1, one each for devices 2 and 4, and one for
// device 3 with a byte too many. Three devices must remain, in the byte order a, ab, b.
TEST(DiscoverDevices, QueriesThreeTimesThenListsEachDeviceOnceSortedByName) {
  FakeDevice device;
  UdpSocket other_ip = FakeDevice::bind_loopback("127.0.0.2");
  std::mutex mu;
  std::condition_variable queried;
  std::vector<Clock::duration> arrivals;  // guarded by mu
  std::vector<testing::DeviceQuery> queries;  // guarded by mu
  // Two clocks are read at the start: the steady one measures how long the search took, the system
  // one is the base for the arrival stamps.
  const Clock::time_point start = Clock::now();
  const auto start_stamp = std::chrono::system_clock::now();
  device.start([&](base::ByteSpan d, const SocketAddr& from, UdpSocket& s) {
    auto q = testing::decode_device_query(d);
    ASSERT_TRUE(q.ok()) << q.error().text();
    bool first;
    {
      std::lock_guard lock(mu);
      arrivals.push_back(arrived(s) - start_stamp);
      queries.push_back(*q);
      first = arrivals.size() == 1;
    }
    queried.notify_all();
    // Later queries are recorded but not answered, so the five replies are sent once and in a
    // known order.
    if (!first) return;
    DeviceAnnouncement b = tablet(1, "b");
    DeviceAnnouncement b_again = tablet(1, "b");
    b_again.device_model = "later";
    (void)s.send_to(testing::encode_device_reply(b), from);
    (void)other_ip.send_to(testing::encode_device_reply(b_again), from);  // same id: dropped
    (void)s.send_to(testing::encode_device_reply(tablet(2, "a")), from);
    base::Bytes trailing = testing::encode_device_reply(tablet(3, "c"));
    trailing.push_back(0);
    (void)s.send_to(trailing, from);  // does not decode: dropped
    (void)other_ip.send_to(testing::encode_device_reply(tablet(4, "ab")), from);
  });
  const SocketAddr target = device.address();
  const auto r = discover_devices_on({&target, 1}, "Studio Mac", 0x77, 600ms);
  const auto took = Clock::now() - start;
  {
    // The last pass may still be in the device's socket when the search ends.
    std::unique_lock lock(mu);
    // Returns as soon as the third query is recorded; the 10 s are just a limit for a stalled
    // machine.
    queried.wait_for(lock, 10s, [&] { return arrivals.size() >= 3; });
  }
  // The handler captures variables declared after the device, which are destroyed before the
  // device's destructor would join. Stopping here ends its use of them in time.
  device.stop();
  ASSERT_TRUE(r.ok()) << r.error().text;

  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].device_name, "a");
  EXPECT_EQ((*r)[1].device_name, "ab");
  EXPECT_EQ((*r)[2].device_name, "b");
  EXPECT_EQ((*r)[2].device_model, "iPad14,5");  // the first answer of device 1
  EXPECT_EQ((*r)[2].address, IpAddr::v4(127, 0, 0, 1));
  EXPECT_EQ((*r)[1].address, *IpAddr::parse("127.0.0.2"));
  // The cast leaves out the address, so this compares the announcement's own fields.
  EXPECT_EQ(static_cast<const DeviceAnnouncement&>((*r)[0]), tablet(2, "a"));

  // Passes at 0, 100 and 200 ms; answers are taken until 600 ms.
  EXPECT_GE(took, 600ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 3u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.host_name, "Studio Mac");
    EXPECT_EQ(q.host_id, 0x77u);
  }
  // Never early, counted from before the search began: a late first pass
  // must not make the next one look early. How late a pass may come is the
  // machine's, and the schedule itself is tested on its own clock above.
  EXPECT_GE(arrivals[1], 100ms);
  EXPECT_GE(arrivals[2], 200ms);
}

TEST(DiscoverDevices, ListsAtMost32Devices) {
  FakeDevice device;
  std::atomic<bool> answered{false};
  device.start([&](base::ByteSpan, const SocketAddr& from, UdpSocket& s) {
    // The exchange tests and sets in one step: the first query gets all the answers and later ones
    // get none.
    if (answered.exchange(true)) return;
    // Sends one device more than the limit. The zero-padded names make byte order match sending
    // order, so a list ending in d32 shows that the last one sent was dropped.
    for (std::uint64_t id = 1; id <= 33; ++id)
      (void)s.send_to(testing::encode_device_reply(tablet(id, fmt::format("d{:02}", id))), from);
  });
  const SocketAddr target = device.address();
  const auto r = discover_devices_on({&target, 1}, "Mac", 1, 300ms);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 32u);
  EXPECT_EQ(r->back().device_name, "d32");
}

// A stop test that answers true from `at` on and counts how often it was
// asked after that: the caller must end at the first true.
struct StopAt {
  Clock::time_point at;
  int asked_after = 0;
  // Counts just the calls that return true, so a count of 1 proves that the caller did ask after
  // `at` and did not ask again.
  bool operator()() {
    if (Clock::now() < at) return false;
    ++asked_after;
    return true;
  }
};

TEST(DiscoverDevices, StopEndsTheSearchAtOnce) {
  FakeDevice device;
  device.start([](base::ByteSpan, const SocketAddr& from, UdpSocket& s) {
    (void)s.send_to(testing::encode_device_reply(tablet(5, "Tab")), from);
  });
  const SocketAddr target = device.address();
  // The stop falls at 150 ms, well before the second pass of a 10 s search at about 1.67 s.
  // std::ref below makes the calls count in this object and not in a copy.
  StopAt stop{Clock::now() + 150ms};
  const auto r = discover_devices_on({&target, 1}, "Mac", 1, 10s, std::ref(stop));
  EXPECT_EQ(stop.asked_after, 1) << "the search ends when it is first told to";
  EXPECT_LT(Clock::now() - stop.at, 5s) << "and does not wait out its 10 s";
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);  // what was found so far
}

struct InviteRun {
  base::Result<std::optional<InviteAnswer>, base::IoError> result = std::optional<InviteAnswer>();
  std::vector<Clock::duration> arrivals;
  Clock::duration took{};
};

// Invites a fake device that hands each invitation, decoded, to `answer`.
InviteRun invite_device(const Invite& invite, std::chrono::milliseconds answer_time,
                        std::function<void(const Invite&, const SocketAddr& from, UdpSocket&)> answer,
                        const StopTest& stop = [] { return false; }) {
  FakeDevice device;
  InviteRun run;
  std::mutex mu;
  const Clock::time_point start = Clock::now();
  const auto start_stamp = std::chrono::system_clock::now();
  device.start([&](base::ByteSpan d, const SocketAddr& from, UdpSocket& s) {
    auto got = testing::decode_invite(d);
    ASSERT_TRUE(got.ok()) << got.error().text();
    {
      std::lock_guard lock(mu);
      run.arrivals.push_back(arrived(s) - start_stamp);
    }
    answer(*got, from, s);
  });
  run.result = send_invite(device.address(), invite, answer_time, stop);
  run.took = Clock::now() - start;
  // Joining the thread first means that run.arrivals can be returned without the mutex, and that
  // the handler no longer uses the locals it captured.
  device.stop();
  return run;
}

const Invite kInvite{"Studio Mac", 0xaa, 0x77, 42, 47800, 0};

TEST(SendInvite, GivesTheDevicesAnswer) {
  // 1 accepts and 2 declines as busy. With 3 s to answer, the passes are at 0, 1 and 2 s, so a
  // return within 1 s means that the reply to the first one ended the call.
  for (const std::uint8_t answer : {1, 2}) {
    const auto run = invite_device(kInvite, 3s, [&](const Invite& got, const SocketAddr& from, UdpSocket& s) {
      EXPECT_EQ(got.host_name, kInvite.host_name);
      EXPECT_EQ(got.device_id, kInvite.device_id);
      EXPECT_EQ(got.host_id, kInvite.host_id);
      EXPECT_EQ(got.invite_number, kInvite.invite_number);
      EXPECT_EQ(got.control_port, kInvite.control_port);
      (void)s.send_to(testing::encode_invite_answer(got.device_id, got.invite_number, answer), from);
    });
    ASSERT_TRUE(run.result.ok());
    ASSERT_TRUE(run.result->has_value()) << int{answer};
    EXPECT_EQ((*run.result)->busy, answer == 2);
    EXPECT_LT(run.took, 1s);  // returns as soon as the answer is in
  }
}

// The three wrong answers go out ahead of the right one and all say busy. Had one of them been
// taken, busy would be true in the result.
TEST(SendInvite, IgnoresAnswersThatAreNotExactlyTheDevices) {
  const auto run = invite_device(kInvite, 3s, [](const Invite& got, const SocketAddr& from, UdpSocket& s) {
    // Same IP address but another port: that alone has to disqualify the answer, although its
    // bytes are right.
    UdpSocket other_port = FakeDevice::bind_loopback();
    (void)other_port.send_to(testing::encode_invite_answer(got.device_id, got.invite_number, 2), from);
    (void)s.send_to(testing::encode_invite_answer(got.device_id, got.invite_number + 1, 2), from);
    base::Bytes longer = testing::encode_invite_answer(got.device_id, got.invite_number, 2);
    longer.push_back(0);
    (void)s.send_to(longer, from);
    (void)s.send_to(testing::encode_invite_answer(got.device_id, got.invite_number, 1), from);
  });
  ASSERT_TRUE(run.result.ok());
  ASSERT_TRUE(run.result->has_value());
  EXPECT_FALSE((*run.result)->busy);  // only the last answer counted
}

TEST(SendInvite, WithoutAnswerSendsThreeTimesAndGivesNothing) {
  const auto run = invite_device(kInvite, 600ms, [](const Invite&, const SocketAddr&, UdpSocket&) {});
  ASSERT_TRUE(run.result.ok());
  EXPECT_FALSE(run.result->has_value());
  EXPECT_GE(run.took, 600ms);
  ASSERT_EQ(run.arrivals.size(), 3u);
  // Never early; lateness is the machine's (the schedule has its own test).
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Passes are due at 0, 200 and 400 ms. The gaps are counted from the first arrival, which may
  // itself be late and so shorten them; hence the 50 ms of slack.
  EXPECT_GE(ms(run.arrivals[1] - run.arrivals[0]), 150);
  EXPECT_GE(ms(run.arrivals[2] - run.arrivals[0]), 350);
}

TEST(SendInvite, StopEndsTheInvitationAtOnce) {
  // This comes before the second pass of a 10 s invitation, at about 3.3 s. Being stopped is not
  // an error: the result is a success without an answer.
  StopAt stop{Clock::now() + 150ms};
  const auto run =
      invite_device(kInvite, 10s, [](const Invite&, const SocketAddr&, UdpSocket&) {}, std::ref(stop));
  EXPECT_EQ(stop.asked_after, 1) << "the invitation ends when it is first told to";
  EXPECT_LT(Clock::now() - stop.at, 5s) << "and does not wait out its 10 s";
  ASSERT_TRUE(run.result.ok());
  EXPECT_FALSE(run.result->has_value());
}

TEST(SendInvite, BothPortsZeroFailsBeforeSending) {
  // A plain socket without a thread, so that the test can look into its queue after the call.
  UdpSocket device = FakeDevice::bind_loopback();
  const auto r = send_invite(*device.local_addr(), {"Mac", 1, 2, 3, 0, 0}, 3s, [] { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::IoKind::InvalidInput);
  EXPECT_EQ(r.error().text, "invalid value in field `host ports`");
  // Loopback delivers as it sends, so anything sent would be queued by now.
  ASSERT_TRUE(device.set_read_timeout(20ms).ok());
  std::array<std::uint8_t, 64> buf{};
  // A read that fails once the 20 ms are over means that nothing was queued, so the ports were
  // checked before the first send.
  EXPECT_FALSE(device.recv_from(buf).ok());
}

}  // namespace
}  // namespace transport::device_discovery
