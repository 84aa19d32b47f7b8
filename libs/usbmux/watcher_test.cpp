/*
 * Tests the watcher against a fake service on a local socket, in two ways. The UsbmuxWatcher tests
 * that watch devices start the real thread and wait on a Recorder, which stores what the callbacks
 * deliver and wakes the test. The UsbmuxWatch tests call `turn` themselves with a clock they move
 * by hand, so retry intervals are checked without waiting for them. Fakes and recorders are
 * declared before the watcher that uses them, so they outlive it.
 */
#include "usbmux/watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "usbmux/testing/fake_service.hpp"

namespace usbmux::watcher {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using usbmux::testing::FakeConnection;
using usbmux::testing::FakeService;
namespace fake = usbmux::testing;

constexpr const char* kSerialA = "00008030-000A";
constexpr const char* kSerialB = "00008030-000B";
// An upper bound for a wait that is going to fail; a passing wait ends as soon as its condition
// holds.
constexpr auto kPatience = std::chrono::seconds(10);

// Collects what the watcher reports, for any thread to wait on.
class Recorder {
 public:
  // The callbacks made here hold `this`, so the Recorder must outlive the watcher they are given
  // to.
  OnStream on_stream() {
    return [this](const std::string& name, transport::stream::BoxedStream stream) {
      std::lock_guard lock(mutex_);
      // The stream came by value, so returning without storing it destroys it here, on the
      // watcher's thread.
      if (!take_streams_) return false;
      streams_.emplace_back(name, std::move(stream));
      changed_.notify_all();
      return true;
    };
  }
  OnDevices on_devices() {
    return [this](const std::vector<UsbmuxDevice>& devices) {
      std::lock_guard lock(mutex_);
      lists_.push_back(devices);
      changed_.notify_all();
    };
  }
  OnText on_text() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  void refuse_streams() {
    std::lock_guard lock(mutex_);
    take_streams_ = false;
  }

  // Waits (bounded) until the predicate holds over this recorder.
  template <class P>
  bool wait(P predicate) {
    std::unique_lock lock(mutex_);
    // The predicate runs with `mutex_` held. It must read the fields directly, since lines() or
    // lists() would lock the same mutex again and deadlock.
    return changed_.wait_for(lock, kPatience, [&] { return predicate(*this); });
  }
  bool wait_line(const std::string& line) {
    return wait([&](const Recorder& r) { return r.has_line(line); });
  }
  bool has_line(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::vector<UsbmuxDevice>> lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  std::vector<std::pair<std::string, transport::stream::BoxedStream>> take_streams() {
    std::lock_guard lock(mutex_);
    // Moves the streams out, so the caller owns them and decides when they close.
    return std::exchange(streams_, {});
  }

  // Read by predicates, under the lock.
  std::vector<std::string> lines_;
  // A history with one entry per publish, so its size tells how often the list was published and
  // an index picks a given moment.
  std::vector<std::vector<UsbmuxDevice>> lists_;
  std::vector<std::pair<std::string, transport::stream::BoxedStream>> streams_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool take_streams_ = true;
};

UsbmuxConfig config_for(const FakeService& service) {
  UsbmuxConfig config;
  config.service = ServiceAddress::unix_path(service.path());
  // Short enough for a test to see a window run out, yet with room for several attempts 50 ms
  // apart.
  config.connect_window = milliseconds(300);
  config.connect_retry = milliseconds(50);
  config.service_timeout = milliseconds(2000);
  return config;
}

UsbmuxWatcher start(const UsbmuxConfig& config, Recorder& r) {
  auto w = UsbmuxWatcher::start(config, r.on_stream(), r.on_devices(), r.on_text());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(w.ok());
  return std::move(w).value();
}

std::string watching(const FakeService& s) {
  return "usbmux: watching " + s.path() + " for iPads and iPhones on the cable";
}

// A service whose Listen answer is Result 0 and one attached iPad, and whose
// Connect answers come from `on_connect` (given the attempt's number from 0).
struct OneDeviceService {
  explicit OneDeviceService(std::function<void(FakeConnection&, int)> on_connect)
      : service([this, on_connect](FakeConnection& c) {
          auto request = c.read_request();
          if (!request) return;
          std::string type = FakeConnection::type_of(*request);
          if (type == "Listen") {
            // The answer carries tag 1, that of the Listen request, and the device has id 7, which
            // the Connect requests must name later.
            c.send(fake::concat({fake::result_message(0, 1), fake::attached_message(7, kSerialA, 4779)}));
            c.hold();
          } else if (type == "Connect") {
            {
              // The lock is released before `on_connect` runs, so a slow or held answer does not
              // block a test that reads `connects`.
              std::lock_guard lock(mutex);
              connects.push_back({Clock::now(), *request});
            }
            // The count goes up before the answer is sent. Once the watcher has its answer, both
            // `attempts` and `connects` include that attempt.
            on_connect(c, attempts.fetch_add(1));
          }
        }) {}

  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, plist::Dictionary>> connects;  // guarded by mutex
  std::atomic<int> attempts{0};
  FakeService service;  // last: its threads use the members above
};

const std::string kNameA = std::string("usbmux ") + kSerialA;
const std::string kIdA = std::string("usbmux:") + kSerialA;

// Waits for a flag set by the test; false when the service stops first.
bool await_flag(const std::atomic<bool>& flag, const FakeConnection& c) {
  while (!flag.load()) {
    // Without this a test that ends early, its flag still unset, would leave the service thread
    // waiting for good.
    if (c.stopping()) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(UsbmuxWatcher, ListenEventsBuildTheDeviceList) {
  std::atomic<bool> detach{false}, close{false};
  std::atomic<int> listens{0};
  FakeService service([&](FakeConnection& c) {
    auto request = c.read_request();
    if (!request || FakeConnection::type_of(*request) != "Listen") return;
    // The watcher listens again some time after the loss. That connection is held without an
    // answer, so it adds no device and no list.
    if (listens.fetch_add(1) > 0) {
      c.hold();
      return;
    }
    // The answer and three events in one write, so they arrive in one read.
    c.send(fake::concat({fake::result_message(0, 1), fake::attached_message(9, kSerialB, 4776),
                         fake::attached_message(7, kSerialA, std::nullopt),
                         fake::attached_message(8, "00008030-000C", 4779, "Network")}));
    if (!await_flag(detach, c)) return;
    c.send(fake::detached_message(9));
    await_flag(close, c);
    // Returning closes the Listen connection.
  });
  Recorder r;
  auto w = start(config_for(service), r);

  // The two cable devices arrive in one read and so in one turn, which is why they give one list
  // and not two.
  ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 1; }));
  const UsbmuxDevice a{kIdA, "iPad or iPhone", kNameA, std::nullopt};
  const UsbmuxDevice b{std::string("usbmux:") + kSerialB, "iPhone", std::string("usbmux ") + kSerialB,
                       std::nullopt};
  EXPECT_THAT(r.lists()[0], ElementsAre(a, b));  // ascending device id: 7, then 9
  // Status lines follow the order of arrival, 9 before 7, unlike the list.
  EXPECT_THAT(r.lines(), ElementsAre(watching(service), "usbmux: usbmux 00008030-000B attached (iPhone)",
                                     "usbmux: usbmux 00008030-000A attached (iPad or iPhone)")
                             ) << "the network device is ignored";

  // A request for a device that is not attached changes nothing and dials nothing.
  const int before = service.connections();
  ASSERT_TRUE(w.requester().request("usbmux:00008030-000C"));
  ASSERT_TRUE(r.wait_line("usbmux: usbmux:00008030-000C is not on the cable; nothing to connect"));

  detach = true;
  ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 2; }));
  // Device 9 is gone and device 7 is untouched, its label still the general one because it came
  // without a product id.
  EXPECT_THAT(r.lists()[1], ElementsAre(a));
  EXPECT_TRUE(r.wait_line("usbmux: usbmux 00008030-000B detached"));

  close = true;
  ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 3; }));
  // Losing the connection drops the device still attached, and that change publishes an empty
  // list.
  EXPECT_TRUE(r.lists()[2].empty());
  EXPECT_TRUE(r.wait_line("usbmux: the usbmux service closed the connection; watching again in 2 s"));
  // Equal counts show that the request for the unknown device opened no connection. The next
  // Listen, due 2 s after the loss, would add one.
  EXPECT_EQ(service.connections(), before);
}

TEST(UsbmuxWatcher, ListenRefusedIsReportedWithTheReply) {
  FakeService service([](FakeConnection& c) {
    // Result 1 in place of 0 is a proper answer that refuses, so the message quotes the reply
    // instead of saying that the service did not answer.
    if (c.read_request()) c.send(fake::result_message(1, 1));
  });
  Recorder r;
  auto w = start(config_for(service), r);
  EXPECT_TRUE(r.wait_line(
      "usbmux: no iPad or iPhone cable for now: the usbmux service refused to list devices (Result(1)); "
      "trying again every 2 s"));
}

// On a hand-driven clock: an attempt is made only when the retry interval
// has passed on that clock, so the window never runs out under load.
TEST(UsbmuxWatch, StreamAfterTheAppStartsListening) {
  OneDeviceService fake([](FakeConnection& c, int attempt) {
    // Attempts 0, 1 and 2 are told that nothing listens; attempt 3 gets the stream.
    if (attempt < 3) {
      c.send(fake::result_message(3, 2));
      return;
    }
    // The first bytes of the stream follow the answer in the same write.
    c.send(fake::concat({fake::result_message(0, 2), base::Bytes{'h', 'e', 'l', 'l', 'o'}}));
    c.hold();
  });
  Recorder r;
  auto now = Clock::now();
  const auto config = config_for(fake.service);
  // The test keeps the channel and sends to it directly, which is what a ConnectRequester does for
  // its callers.
  auto requests = std::make_shared<detail::RequestChannel>();
  // `now` is captured by reference, so changing the local variable moves the watcher's clock. The
  // callbacks run inside `turn`, on the test's own thread.
  Watch watch(config, requests, r.on_stream(), r.on_devices(), r.on_text(), [&] { return now; });
  std::atomic<bool> stop{false};
  // Turns until the watcher has reported what `done` asks for; the bound
  // only ends a test whose fault would otherwise hang it.
  const auto turn_until = [&](auto done) {
    // Measured on the real clock, as `now` stands still while this loop turns.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < give_up) watch.turn(stop);
    return done();
  };
  const auto attempts = [&] { return fake.attempts.load(); };
  ASSERT_TRUE(turn_until([&] { return r.lists().size() == 1; }));
  ASSERT_TRUE(requests->send(kIdA));

  // One turn is enough: it takes the request and makes the first attempt.
  watch.turn(stop);
  ASSERT_EQ(attempts(), 1);
  // The attempts fall at 0, 50, 100 and 150 ms on the test's clock, inside the window of 300 ms.
  // In each round the first turn comes before the clock moves and must not dial; the second comes
  // exactly when the attempt is due.
  for (int attempt = 2; attempt <= 4; ++attempt) {
    watch.turn(stop);
    EXPECT_EQ(attempts(), attempt - 1) << "no attempt before the retry interval has passed";
    now += config.connect_retry;
    watch.turn(stop);
    ASSERT_EQ(attempts(), attempt);
  }
  auto streams = r.take_streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].first, kNameA);
  std::uint8_t buf[16];
  // These bytes were sent right behind the Connect answer, so reading them here shows that taking
  // the answer did not swallow the start of the stream.
  auto n = streams[0].second.reader->read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(base::as_chars(base::ByteSpan(buf, *n)), "hello");

  // The window of 300 ms is cut to whole seconds, hence 0 s. Three attempts find nothing
  // listening, but the line is written once per request.
  const std::string waiting = "usbmux: " + kNameA +
                              ": nothing listens on port 47804 yet (the app is not open in front); trying "
                              "again for 0 s";
  auto lines = r.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), waiting), 1);
  EXPECT_EQ(lines.back(), "usbmux: " + kNameA + ": connected to the app");
  // The device had no note before the request and has none after the success, so nothing in its
  // listing changed.
  EXPECT_EQ(r.lists().size(), 1u) << "a stream does not republish the list";

  // The fake's threads write `connects` under this mutex.
  std::lock_guard lock(fake.mutex);
  ASSERT_EQ(fake.connects.size(), 4u);
  for (std::size_t i = 0; i < fake.connects.size(); ++i) {
    const auto& request = fake.connects[i].second;
    EXPECT_EQ(*request.find("DeviceID"), plist::Value(plist::Integer{false, 7}));
    // The port travels in network byte order: 47804 is 0xBABC, and with its two bytes swapped it
    // is 0xBCBA, which is 48314.
    EXPECT_EQ(*request.find("PortNumber"), plist::Value(plist::Integer{false, 48314}));
  }
}

TEST(UsbmuxWatcher, FailedConnectsLeaveTheirNote) {
  struct Case {
    const char* name;
    std::uint64_t result;
    std::string line;
    std::string note;
  };
  // Result 3 is retried until the window has run out, while 2 and 5 end the request at the first
  // answer.
  const Case kCases[] = {
      {"window runs out", 3, "usbmux: " + kNameA + ": KIVORA is not open on the device",
       "KIVORA is not open on the device"},
      {"device gone", 2, "usbmux: " + kNameA + ": cannot connect: the device is no longer on the cable",
       "the device is no longer on the cable"},
      {"unexpected result", 5, "usbmux: " + kNameA + ": cannot connect: the usbmux service answered Result(5)",
       "the usbmux service answered Result(5)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OneDeviceService fake([&](FakeConnection& conn, int) { conn.send(fake::result_message(c.result, 2)); });
    Recorder r;
    auto w = start(config_for(fake.service), r);
    ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 1; }));
    ASSERT_TRUE(w.requester().request(kIdA));
    // The request itself publishes nothing, as there is no note to clear, so the second list is
    // the one with the note. The status line is written before that list goes out.
    ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 2; }));
    EXPECT_TRUE(r.has_line(c.line)) << ::testing::PrintToString(r.lines());
    EXPECT_EQ(r.lists()[1].at(0).note, c.note);
    if (c.result == 3) {
      // A new request clears the note; its first attempt finds nothing yet.
      ASSERT_TRUE(w.requester().request(kIdA));
      // At least three, not exactly three: the second window may run out and publish a fourth list
      // before this thread looks. Index 2 is still the list in which the note was cleared.
      ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() >= 3; }));
      EXPECT_EQ(r.lists()[2].at(0).note, std::nullopt);
    }
  }
}

TEST(UsbmuxWatcher, StreamNobodyTakesIsClosed) {
  std::atomic<bool> peer_saw_close{false};
  OneDeviceService fake([&](FakeConnection& c, int) {
    c.send(fake::result_message(0, 2));
    c.hold();
    // The hold ends when the peer closes or when the service stops. If the service is not
    // stopping, it was the watcher that closed the stream.
    peer_saw_close = !c.stopping();
  });
  Recorder r;
  // Set before the watcher starts, so no stream can be stored by chance.
  r.refuse_streams();
  auto w = start(config_for(fake.service), r);
  ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 1; }));
  ASSERT_TRUE(w.requester().request(kIdA));
  ASSERT_TRUE(r.wait_line("usbmux: nobody takes streams any more; the stream is closed"));
  // The fake notices the close on its own thread, maybe after the status line, so the test polls
  // for up to 2 s.
  for (int i = 0; i < 200 && !peer_saw_close; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(peer_saw_close);
}

TEST(UsbmuxWatcher, DropIsQuickAndEndsRequests) {
  OneDeviceService fake([](FakeConnection&, int) {});
  Recorder r;
  // Declared outside the inner block so that it outlives the watcher, and optional because a
  // ConnectRequester cannot be made without a channel.
  std::optional<ConnectRequester> requester;
  {
    // A request exchange that the drop waited for would take a minute; a
    // turn ends within its 100 ms read, however loaded the machine.
    auto config = config_for(fake.service);
    config.service_timeout = milliseconds(60'000);
    auto w = start(config, r);
    requester = w.requester();
    // With the first list out, the Listen set-up and its long time-out are over, so the drop meets
    // the loop in its normal state.
    ASSERT_TRUE(r.wait([](const Recorder& r) { return r.lists_.size() == 1; }));
    const auto t0 = Clock::now();
    { auto dropped = std::move(w); }
    // The limit lies far from both outcomes: about 100 ms for a turn, 60 s for a request exchange.
    EXPECT_LT(Clock::now() - t0, milliseconds(30'000));
  }
  // The requester shares ownership of the channel, so the call is still valid and finds the
  // receiver closed.
  EXPECT_FALSE(requester->request(kIdA)) << "the watcher thread is gone";
}

// The retry rule for Listen on a hand-driven clock: a failure is reported
// once, the same failure again is silent, a different one is reported.
TEST(UsbmuxWatch, SameListenFailureIsReportedOnce) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char folder[] = "/tmp/usbmux-absent-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // The folder is new and empty, so nothing exists at this path and the connect fails with a
  // missing file.
  const std::string path = std::string(folder) + "/usbmuxd";
  auto now = Clock::now();
  Recorder r;
  UsbmuxConfig config;
  config.service = ServiceAddress::unix_path(path);
  Watch watch(config, std::make_shared<detail::RequestChannel>(), r.on_stream(), r.on_devices(), r.on_text(),
              [&] { return now; });
  std::atomic<bool> stop{false};
  const std::string absent = "usbmux: no iPad or iPhone cable for now: cannot reach Apple's usbmux service at " +
                             path + ": No such file or directory; trying again every 2 s";

  watch.turn(stop);
  EXPECT_THAT(r.lines(), ElementsAre(absent));
  // Exactly the retry interval: an attempt is due when the clock reaches the set time, not when it
  // has passed it.
  now += std::chrono::seconds(2);
  watch.turn(stop);  // tried again, same failure
  EXPECT_THAT(r.lines(), ElementsAre(absent));

  // A plain file now lies at the path. On Linux, connecting to it is refused, which gives a
  // second, different failure text.
  std::ofstream(path) << "not a socket";
  // One second is half of the interval, so this turn makes no attempt and the new failure stays
  // unseen until the next second has passed.
  now += std::chrono::seconds(1);
  watch.turn(stop);  // not due yet
  EXPECT_EQ(r.lines().size(), 1u);
  now += std::chrono::seconds(1);
  watch.turn(stop);
  EXPECT_THAT(r.lines(), ElementsAre(absent, "usbmux: no iPad or iPhone cable for now: cannot reach Apple's "
                                             "usbmux service at " + path +
                                                 ": Connection refused; trying again every 2 s"));
  EXPECT_TRUE(r.lists().empty()) << "nothing is published while no device is known";
  std::filesystem::remove_all(folder);
}

TEST(UsbmuxWatcher, DefaultConfig) {
  UsbmuxConfig config;
  // These values apply to every caller that passes a plain UsbmuxConfig, so changing a default has
  // to show up here.
  EXPECT_EQ(config.service.text(), "/var/run/usbmuxd");
  EXPECT_EQ(config.device_port, 47804);
  EXPECT_EQ(config.connect_window, std::chrono::seconds(20));
  EXPECT_EQ(config.connect_retry, std::chrono::seconds(1));
  EXPECT_EQ(config.service_timeout, std::chrono::seconds(3));
}

TEST(UsbmuxWatcher, Labels) {
  EXPECT_EQ(label(4776), "iPhone");
  EXPECT_EQ(label(4779), "iPad");
  // An id between the two known ones gets the general label, so the match is exact and not a
  // range.
  EXPECT_EQ(label(4778), "iPad or iPhone");
  EXPECT_EQ(label(std::nullopt), "iPad or iPhone");
}

}  // namespace
}  // namespace usbmux::watcher
