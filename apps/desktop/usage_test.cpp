#include "desktop/usage.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "account/testing/http_peer.hpp"
#include "desktop/platform/mac_http.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "desktop/testing/tls_peer_test.hpp"

namespace desktop::usage {
namespace {

namespace fs = std::filesystem;
using ::account::testing::PeerAnswer;
using ::account::testing::PeerRequest;
using nlohmann::json;
using platform::mac_http::MacHttp;
using usage_analytics::AnalyticsSettings;
using usage_analytics::Region;

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kStart = 1'767'225'600'000;  // 2026-01-01 00:00 UTC
const AnalyticsSettings kEu{"0123456789abcdef0123456789abcdef", Region::Eu};

std::optional<std::string> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The events of a posted batch: the form's one field, percent-decoded.
json batch_of(const PeerRequest& request) {
  const std::string body = request.body_text();
  if (!body.starts_with("data=")) return nullptr;
  std::string text;
  for (std::size_t i = 5; i < body.size(); ++i) {
    if (body[i] == '%' && i + 2 < body.size()) {
      text.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      text.push_back(body[i]);
    }
  }
  return json::parse(text, nullptr, false);
}

// What the service is given: a clock that moves when told, a log that keeps
// its lines, random bytes that can fail, a settable today.
struct TestPlatform {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kStart);
  std::shared_ptr<std::atomic<bool>> random_fails = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> random_byte = std::make_shared<std::atomic<std::uint8_t>>(1);
  std::shared_ptr<std::string> today = std::make_shared<std::string>("2026-01-01");
  // Run once by the next draw of random bytes, when set (never set it while
  // an event is queued: that draw holds the service's lock).
  std::shared_ptr<std::function<void()>> on_next_random = std::make_shared<std::function<void()>>();
  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();

  Platform platform() const {
    Platform p;
    p.facts = [] { return desktop_facts("macOS 14.5"); };
    p.today = [today = today] { return *today; };
    p.random = [fails = random_fails, byte = random_byte, hook = on_next_random]() -> std::optional<RandomBytes> {
      if (*hook) std::exchange(*hook, {})();
      if (*fails) return std::nullopt;
      RandomBytes b;
      b.fill(byte->fetch_add(1));
      return b;
    };
    p.now = [now = now] { return now->load(); };
    p.log = [log = log](std::string_view line) {
      std::lock_guard lock(log->mutex);
      log->lines.emplace_back(line);
    };
    return p;
  }
  void advance(std::uint64_t ms) { *now += ms; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(log->mutex);
    return log->lines;
  }
  std::string last_line() const {
    auto l = lines();
    return l.empty() ? "" : l.back();
  }
};

json streaming_state(bool streaming) {
  const json main = {{"state", streaming ? "streaming" : "idle"},
                     {"device", "Tab"},
                     {"pairedId", "forget:" + std::string(64, 'a')},
                     {"link", "wifi"},
                     {"stream", streaming ? json{{"codec", "H.264"}, {"width", 1920}, {"height", 1080},
                                                 {"frameRate", 60.0}}
                                          : json(nullptr)}};
  return {{"engine", {{"mode", "extend"}}},
          {"session", main},
          {"otherSessions", json::array()},
          {"devices", json::array()},
          {"paired", {{{"id", "forget:" + std::string(64, 'a')}, {"model", "Pixel"}, {"lastLink", "wifi"}}}}};
}

class UsageTest : public desktop::testing::TlsPeerTest {
 protected:
  void SetUp() override {
    TlsPeerTest::SetUp();
    ASSERT_TRUE(peer_->set_default(PeerAnswer::of(200, "1")));
  }

  // Every address, the analytics hosts included, goes to the peer.
  MacHttp::Options to_peer() const { return client_options(true); }
  std::shared_ptr<Usage> make(std::optional<AnalyticsSettings> settings = kEu, bool enabled = true) {
    return Usage::create(std::move(settings), enabled, Places{dir_, std::nullopt}, test_.platform());
  }
  // A queue file of n events, as an earlier run leaves it: loading it costs
  // no rewrite per event.
  void preload(std::size_t n) {
    usage_analytics::Queue q;
    for (std::size_t i = 0; i < n; ++i) {
      RandomBytes id{};
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      q.push(usage_analytics::Queue::entry(usage_analytics::AppOpened{false}, desktop_facts("macOS 14.5"),
                                           *test_.now, id));
    }
    put(dir_ / "usage-queue.jsonl", q.to_lines());
  }
  void record_opened(Usage& usage, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) usage.record(usage_analytics::AppOpened{false});
  }
  // The requests the peer logged so far, in order.
  std::vector<PeerRequest> requests() {
    EXPECT_TRUE(peer_->sync());
    return peer_->take_requests();
  }

  // One pass of uploads whose answer the peer holds: `meanwhile` runs once
  // the batch has reached the peer, then the answer goes.
  void pass_with_held_answer(Usage& usage, const std::function<void()>& meanwhile) {
    PeerAnswer held = PeerAnswer::of(200, "1");
    held.hold = true;
    ASSERT_TRUE(peer_->push(held));
    MacHttp http(to_peer());
    std::thread sender([&] { usage.send_due(http); });
    const bool reached = peer_->next_request().has_value();
    if (reached) meanwhile();
    EXPECT_TRUE(peer_->release());
    sender.join();
    EXPECT_TRUE(reached);
  }

  desktop::testing::TempFolder folder_{"usage"};
  const fs::path dir_ = folder_.path();
  TestPlatform test_;
};

TEST(Backoff, FromFailuresAndQueueLength) {
  struct Case {
    std::uint32_t failures;
    std::size_t queued;
    std::uint64_t want_ms;
  };
  const Case kCases[] = {
      {0, 0, 900'000},       {0, 19, 900'000},      {0, 20, 0},           {1, 500, 900'000},
      {2, 0, 1'800'000},     {3, 0, 3'600'000},     {4, 0, 7'200'000},    {5, 0, 14'400'000},
      {17, 0, 14'400'000},   {4'294'967'295u, 0, 14'400'000},
  };
  for (const auto& c : kCases) EXPECT_EQ(backoff_ms(c.failures, c.queued), c.want_ms) << c.failures;
}

TEST(DesktopFacts, TheOsVersionWithoutItsName) {
  const auto f = desktop_facts("macOS 14.5");
  EXPECT_EQ(f.app_version, "0.1.2");
  EXPECT_EQ(f.os_version, "14.5");
  EXPECT_TRUE(f.computer);
  EXPECT_TRUE(f.macos);
  EXPECT_FALSE(f.release);
  EXPECT_EQ(desktop_facts("macOS").os_version, "macOS");
}

TEST_F(UsageTest, FailuresBackOffFrom15MinutesTo4Hours) {
  preload(50);
  auto usage = make();
  ASSERT_TRUE(peer_->set_default(PeerAnswer::of(503, "busy")));
  MacHttp http(to_peer());
  for (const std::uint64_t minutes : {15, 30, 60, 120, 240, 240}) {
    usage->send_due(http);  // due: the back-off since the last attempt has passed
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(test_.last_line(),
              "usage: 50 events not sent (HTTP 503); next try in " + std::to_string(minutes) + " min");
    EXPECT_EQ(usage->queued().size(), 50u);
    test_.advance(minutes * kMinute - 1);
    usage->send_due(http);  // one millisecond early: nothing
    EXPECT_EQ(requests().size(), 0u) << minutes;
    test_.advance(1);
  }
  EXPECT_EQ(usage->failures(), 6u);
  ASSERT_TRUE(peer_->set_default(PeerAnswer::of(200, "1")));
  usage->send_due(http);
  EXPECT_EQ(usage->failures(), 0u);
  EXPECT_TRUE(usage->queued().empty());
  EXPECT_EQ(read(dir_ / "usage-queue.jsonl"), "");
}

TEST_F(UsageTest, AFailedRequestLogsTheErrorsDebugForm) {
  auto usage = make();
  record_opened(*usage, 1);
  auto options = to_peer();
  options.ca_file.clear();  // the peer's certificate is then not trusted
  MacHttp http(options);
  usage->send_due(http);
  const auto line = test_.last_line();
  EXPECT_TRUE(line.starts_with("usage: 1 events not sent (Network(\"")) << line;
  EXPECT_TRUE(line.ends_with("\")); next try in 15 min")) << line;
  EXPECT_EQ(usage->queued().size(), 1u);
}

TEST_F(UsageTest, OnePassSendsUpToTenBatchesOfFifty) {
  preload(120);
  auto usage = make();
  MacHttp http(to_peer());
  usage->send_due(http);
  std::vector<std::size_t> sizes;
  for (const auto& r : requests()) sizes.push_back(batch_of(r).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_TRUE(usage->queued().empty());
  EXPECT_EQ(read(dir_ / "usage-queue.jsonl"), "");

  preload(500);  // a full queue goes in one pass
  usage = make();
  test_.advance(900'000);
  usage->send_due(http);
  EXPECT_EQ(requests().size(), 10u);
  EXPECT_TRUE(usage->queued().empty());
}

TEST_F(UsageTest, ARefusedBatchIsDroppedAndTheNextWaitsForTheBackoff) {
  preload(60);
  auto usage = make();
  ASSERT_TRUE(peer_->push(PeerAnswer::of(400, "bad")));
  MacHttp http(to_peer());
  usage->send_due(http);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(test_.last_line(), "usage: 50 events dropped: Mixpanel refused the batch (HTTP 400)");
  EXPECT_EQ(usage->queued().size(), 10u);
  EXPECT_EQ(usage->failures(), 0u);
  usage->send_due(http);
  EXPECT_EQ(requests().size(), 0u);
  test_.advance(900'000);
  usage->send_due(http);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(batch_of(sent[0]).size(), 10u);
}

TEST_F(UsageTest, SharingOffDuringAHeldPostLeavesNothing) {
  auto usage = make();
  record_opened(*usage, 3);
  pass_with_held_answer(*usage, [&] { usage->set_enabled(false); });
  EXPECT_TRUE(usage->queued().empty());
  EXPECT_FALSE(fs::exists(dir_ / "usage-queue.jsonl"));
  EXPECT_EQ(test_.lines(), std::vector<std::string>{"usage: sharing anonymous usage data turned off"});
  usage->set_enabled(true);
  EXPECT_TRUE(usage->queued().empty());
}

// A client that only notes what it was asked to post, and whether sharing
// was on at that moment.
class NotingHttp final : public ::account::http::Http {
 public:
  explicit NotingHttp(const Usage& usage) : usage_(usage) {}
  base::Result<::account::http::Response, ::account::http::HttpError> post(
      const ::account::http::Request&) override {
    posted_while_on.push_back(usage_.enabled());
    return ::account::http::Response{200, base::Bytes{'1'}};
  }
  std::vector<bool> posted_while_on;

 private:
  const Usage& usage_;
};

TEST_F(UsageTest, SharingOffWhileTheIdentifierIsMadeSendsNothing) {
  auto usage = make();
  record_opened(*usage, 3);
  // No identifier yet: the pass makes one from random bytes, after it has
  // copied its batch; sharing goes off just then.
  *test_.on_next_random = [&] { usage->set_enabled(false); };
  NotingHttp http(*usage);
  usage->send_due(http);
  EXPECT_EQ(http.posted_while_on, std::vector<bool>{});
  EXPECT_TRUE(usage->queued().empty());

  // With sharing on the same pass posts, so the client above was asked.
  usage->set_enabled(true);
  record_opened(*usage, 1);
  usage->send_due(http);
  EXPECT_EQ(http.posted_while_on, std::vector<bool>{true});
}

TEST_F(UsageTest, OnlyTheEventsSentLeaveTheQueue) {
  auto usage = make();
  record_opened(*usage, 2);
  // An event queued while the post runs stays; the pass goes on with it.
  pass_with_held_answer(*usage, [&] { usage->record(usage_analytics::UpdateInstalled{"0.1.1"}); });
  const auto queued = usage->queued();
  EXPECT_TRUE(queued.empty());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(batch_of(sent[0])[0]["event"], "update_installed");
}

TEST_F(UsageTest, TheDaysOpening) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // usage-state.ini before
    std::optional<bool> first;        // the app_opened recorded, if any
    std::string after;
  };
  const Case kCases[] = {
      {"missing", std::nullopt, true, "opened=2026-01-01\n"},
      {"today", "opened=2026-01-01\n", std::nullopt, "opened=2026-01-01\n"},
      {"today, blanks and CR LF", "x=1\r\n  opened= 2026-01-01 \r\n", std::nullopt,
       "x=1\r\n  opened= 2026-01-01 \r\n"},
      {"yesterday", "opened=2025-12-31\nother=1\n", false, "opened=2026-01-01\n"},
      {"garbage only", "opened=garbage\n", true, "opened=2026-01-01\n"},
      {"the first valid date decides", "opened=2025-02-30\nopened=2026-01-01\nopened=2020-01-01\n",
       std::nullopt, "opened=2025-02-30\nopened=2026-01-01\nopened=2020-01-01\n"},
      {"no line end", "opened=2024-06-01", false, "opened=2026-01-01\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "usage-state.ini");
    fs::remove(dir_ / "usage-queue.jsonl");
    if (c.file) put(dir_ / "usage-state.ini", *c.file);
    auto usage = make();
    usage->opened();
    const auto queued = usage->queued();
    if (c.first) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].event, "app_opened");
      EXPECT_EQ(queued[0].properties["first"], *c.first);
    } else {
      EXPECT_TRUE(queued.empty());
    }
    EXPECT_EQ(read(dir_ / "usage-state.ini"), c.after);
  }
}

TEST_F(UsageTest, TheUsageIdentifier) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string sent;
    std::optional<std::string> after;
  };
  // The test's random source fills all 16 bytes with one counting byte; the
  // record takes 0x01, the new identifier 0x02.
  const Case kCases[] = {
      {"kept, trimmed and lowered", " 00010203-0405-4607-8809-0A0B0C0D0E0F\n",
       "00010203-0405-4607-8809-0a0b0c0d0e0f", " 00010203-0405-4607-8809-0A0B0C0D0E0F\n"},
      {"invalid: replaced", "00010203-0405-1607-8809-0a0b0c0d0e0f",
       "02020202-0202-4202-8202-020202020202", "02020202-0202-4202-8202-020202020202"},
      {"missing: made", std::nullopt, "02020202-0202-4202-8202-020202020202",
       "02020202-0202-4202-8202-020202020202"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    *test_.random_byte = 1;
    fs::remove(dir_ / "usage-id");
    if (c.file) put(dir_ / "usage-id", *c.file);
    auto usage = make();
    record_opened(*usage, 1);
    MacHttp http(to_peer());
    usage->send_due(http);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(batch_of(sent[0])[0]["properties"]["distinct_id"], c.sent);
    EXPECT_EQ(read(dir_ / "usage-id"), c.after);
  }
}

TEST_F(UsageTest, WithoutRandomBytesThereIsNoIdentifierAndNoUpload) {
  auto usage = make();
  *test_.random_fails = true;
  record_opened(*usage, 1);
  EXPECT_EQ(usage->queued()[0].properties["$insert_id"], std::string(32, '0'));
  MacHttp http(to_peer());
  usage->send_due(http);
  EXPECT_EQ(requests().size(), 0u);
  EXPECT_EQ(usage->failures(), 1u);
  EXPECT_TRUE(test_.lines().empty());
  EXPECT_FALSE(fs::exists(dir_ / "usage-id"));
}

TEST_F(UsageTest, OptedOutNothingIsQueuedSentOrWritten) {
  struct Case {
    const char* name;
    std::optional<AnalyticsSettings> settings;
    bool enabled;
  };
  const Case kCases[] = {
      {"sharing off", kEu, false},
      {"not configured", std::nullopt, true},
      {"neither", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto usage = make(c.settings, c.enabled);
    usage->record(usage_analytics::UpdateInstalled{"0.1.1"});
    usage->on_state(streaming_state(false));
    usage->on_state(streaming_state(true));
    usage->opened();
    EXPECT_TRUE(usage->queued().empty());
    MacHttp http(to_peer());
    usage->send_due(http);
    EXPECT_EQ(requests().size(), 0u);
    EXPECT_TRUE(fs::is_empty(dir_)) << "a usage file was written";
  }
  test_.log->lines.clear();
  start_sender(make(std::nullopt, true), std::make_unique<MacHttp>(to_peer()));
  EXPECT_EQ(test_.lines(), std::vector<std::string>{"usage: not configured in this build: nothing is sent"});
}

TEST_F(UsageTest, TheWatcherRunsWhileSharingIsOff) {
  auto usage = make(kEu, false);
  usage->on_state(streaming_state(false));
  usage->on_state(streaming_state(true));  // started while off: dropped
  usage->set_enabled(true);
  usage->on_state(streaming_state(false));  // the watcher knew: it ends
  const auto queued = usage->queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].event, "stream_ended");
}

TEST_F(UsageTest, BatchesHoldExactlyTheirProperties) {
  auto usage = make();
  usage->on_state(streaming_state(false));
  test_.advance(1'000);
  usage->on_state(streaming_state(true));
  usage->record(usage_analytics::AppOpened{true});
  MacHttp http(to_peer());
  usage->send_due(http);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Host"), "api-eu.mixpanel.com");
  EXPECT_EQ(r.path, "/track?ip=1&verbose=1");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  const json batch = batch_of(r);
  ASSERT_EQ(batch.size(), 2u);
  const std::vector<std::string> common = {"$insert_id", "app",   "app_version", "build_channel",
                                           "distinct_id", "os",   "os_version",  "time", "token"};
  const auto keys_with = [&](std::vector<std::string> own) {
    own.insert(own.end(), common.begin(), common.end());
    std::sort(own.begin(), own.end());
    return own;
  };
  const std::vector<std::vector<std::string>> want = {
      keys_with({"codec", "height", "mode", "refresh_hz", "transport", "width"}), keys_with({"first"})};
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const passwd* user = getpwuid(getuid());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& p = batch[i]["properties"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, want[i]);
    EXPECT_EQ(p["token"], kEu.token);
    EXPECT_EQ(p["app"], "computer");
    EXPECT_EQ(p["os"], "macos");
    EXPECT_EQ(p["os_version"], "14.5");
    EXPECT_EQ(p["build_channel"], "test");
    EXPECT_EQ(p["time"], kStart + 1'000);
    const std::string text = p.dump();
    if (std::strlen(host) >= 6) {
      EXPECT_EQ(text.find(host), std::string::npos) << text;
    }
    if (user != nullptr) {
      EXPECT_EQ(text.find(std::string("\"") + user->pw_name + "\""), std::string::npos) << text;
    }
  }
  EXPECT_EQ(batch[0]["event"], "stream_started");
  EXPECT_EQ(batch[0]["properties"]["codec"], "h264");
  EXPECT_EQ(batch[1]["event"], "app_opened");
}

TEST_F(UsageTest, AQueueFileLeftFromBefore) {
  const std::string left =
      R"({"event":"app_opened","time_ms":1767225500000,"properties":{"first":false}})" "\n";
  put(dir_ / "usage-queue.jsonl", left);
  {
    auto off = make(kEu, false);
    EXPECT_FALSE(fs::exists(dir_ / "usage-queue.jsonl"));
    EXPECT_TRUE(off->queued().empty());
  }
  put(dir_ / "usage-queue.jsonl", left);
  auto on = make(kEu, true);
  ASSERT_EQ(on->queued().size(), 1u);
  EXPECT_EQ(on->next_wait(), std::nullopt);  // no attempt yet: due at once
  MacHttp http(to_peer());
  on->send_due(http);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(read(dir_ / "usage-queue.jsonl"), "");
}

TEST_F(UsageTest, APipeOrAnOversizedFileReadsAsMissing) {
  const std::string line =
      R"({"event":"app_opened","time_ms":1767225500000,"properties":{"first":false}})" "\n";
  constexpr std::string_view kOldId = "00010203-0405-4607-8809-0a0b0c0d0e0f";
  // Each unit alone would be read: an event, today's opening.
  const auto oversized = [](std::string_view unit, std::size_t limit) {
    std::string text;
    while (text.size() <= limit) text += unit;
    return text;
  };
  struct Case {
    const char* name;
    std::string_view file;
    std::optional<std::string> contents;  // none: a pipe without a writer
  };
  const Case kCases[] = {
      {"a pipe as the queue", kQueueFile, std::nullopt},
      {"an oversized queue", kQueueFile, oversized(line, kMaxQueueFileBytes)},
      {"a pipe as the state", kStateFile, std::nullopt},
      {"an oversized state", kStateFile, oversized("opened=2026-01-01\n", kMaxSmallFileBytes)},
      {"a pipe as the identifier", kIdFile, std::nullopt},
      // Valid once trimmed, if it were read.
      {"an oversized identifier", kIdFile, std::string(kOldId) + std::string(kMaxSmallFileBytes, '\n')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto name : {kQueueFile, kStateFile, kIdFile}) fs::remove(dir_ / name);
    const fs::path path = dir_ / c.file;
    if (c.contents)
      put(path, *c.contents);
    else
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto usage = make();
    EXPECT_TRUE(usage->queued().empty()) << "nothing was loaded";
    // Each reads its file as missing, records a first opening and replaces
    // the file it could not use.
    usage->opened();
    const auto queued = usage->queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].properties["first"], true);
    EXPECT_EQ(read(dir_ / kStateFile), "opened=2026-01-01\n");
    NotingHttp http(*usage);
    usage->send_due(http);
    EXPECT_EQ(http.posted_while_on, std::vector<bool>{true});
    EXPECT_EQ(read(dir_ / kQueueFile), "");
    const auto id = read(dir_ / kIdFile);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(usage_analytics::UsageId::parse(*id).has_value()) << *id;
    EXPECT_NE(*id, kOldId);
    EXPECT_TRUE(fs::is_regular_file(path));
  }
}

TEST_F(UsageTest, SetEnabledLogsOnlyChanges) {
  for (const auto& settings : {std::optional<AnalyticsSettings>(kEu), std::optional<AnalyticsSettings>()}) {
    test_.log->lines.clear();
    auto usage = make(settings, true);
    record_opened(*usage, 2);
    usage->set_enabled(true);
    EXPECT_TRUE(test_.lines().empty());
    usage->set_enabled(false);
    usage->set_enabled(false);
    EXPECT_EQ(test_.lines(), std::vector<std::string>{"usage: sharing anonymous usage data turned off"});
    EXPECT_FALSE(fs::exists(dir_ / "usage-queue.jsonl"));
    usage->set_enabled(true);
    EXPECT_EQ(test_.last_line(), "usage: sharing anonymous usage data turned on");
    EXPECT_TRUE(usage->queued().empty());
  }
}

TEST_F(UsageTest, WhenTheSenderWakes) {
  auto usage = make();
  EXPECT_EQ(usage->next_wait(), std::chrono::milliseconds(900'000));  // nothing yet
  record_opened(*usage, 1);
  MacHttp http(to_peer());
  usage->send_due(http);
  ASSERT_TRUE(usage->queued().empty());
  EXPECT_EQ(usage->next_wait(), std::chrono::milliseconds(900'000));
  test_.advance(100'000);
  record_opened(*usage, 19);
  EXPECT_EQ(usage->next_wait(), std::chrono::milliseconds(800'000));
  record_opened(*usage, 1);  // the 20th: due at once
  EXPECT_EQ(usage->next_wait(), std::nullopt);
  usage->send_due(http);
  EXPECT_EQ(requests().size(), 2u);
  // Empty after the back-off: the lower bound, until an event comes.
  test_.advance(900'000);
  EXPECT_EQ(usage->next_wait(), std::chrono::milliseconds(1'000));
  // A clock set back before the last attempt makes it due.
  record_opened(*usage, 1);
  *test_.now = kStart;
  EXPECT_EQ(usage->next_wait(), std::nullopt);
}

TEST_F(UsageTest, WriteFailuresAreLogged) {
  fs::create_directories(dir_ / "usage-queue.jsonl" / "in-the-way");
  fs::create_directories(dir_ / "usage-state.ini" / "in-the-way");
  auto usage = make();
  usage->opened();
  const auto lines = test_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("usage: cannot write " + (dir_ / "usage-queue.jsonl").string() + ": "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("usage: cannot write " + (dir_ / "usage-state.ini").string() + ": "))
      << lines[1];
  EXPECT_EQ(usage->queued().size(), 1u);  // the queue in memory goes on
  usage->set_enabled(false);
  EXPECT_TRUE(test_.lines()[2].starts_with("usage: cannot remove " + (dir_ / "usage-queue.jsonl").string()))
      << test_.lines()[2];
}

// The thread "usage" runs for the rest of the process, so it runs in a child:
// it records the day's opening, posts it to the EU address (routed to the
// peer) and leaves the queue file empty.
TEST_F(UsageTest, TheSenderThreadPostsToTheEuAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The child's own folders go with it; its thread is left waiting.
        const auto finish = [&](int code, const char* why) {
          std::fprintf(stderr, "%s\n", why);
          std::error_code ignored;
          fs::remove_all(dir_, ignored);
          fs::remove_all(ca_->folder(), ignored);
          std::_Exit(code);
        };
        auto usage = make();
        start_sender(usage, std::make_unique<MacHttp>(to_peer()));
        auto seen = peer_->next_request();
        if (!seen || seen->header("Host") != "api-eu.mixpanel.com" ||
            batch_of(*seen)[0]["event"] != "app_opened")
          finish(1, "no upload to the EU address");
        // The queue file is rewritten once the answer is in: wait for that.
        for (int i = 0; i < 600; ++i) {
          if (usage->queued().empty() && read(dir_ / "usage-queue.jsonl") == "") finish(0, "queue empty");
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        finish(1, "the queue file was not emptied");
      },
      ::testing::ExitedWithCode(0), "queue empty");
}

}  // namespace
}  // namespace desktop::usage
