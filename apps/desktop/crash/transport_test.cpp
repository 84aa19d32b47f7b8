#include "desktop/crash/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <stdexcept>

#include "account/testing/service_kit.hpp"
#include "base/file.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "desktop/testing/tls_peer_test.hpp"

namespace desktop::crash::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::account::testing::PeerAnswer;
using nlohmann::json;
using platform::mac_http::MacHttp;

constexpr std::uint64_t kToday = 20438;
constexpr std::string_view kSent = "crash reporting: a report was sent";
constexpr std::string_view kLimitLine = "crash reporting: today's 10 reports were sent; none more is sent today";
constexpr std::string_view kRefusedLine =
    "crash reporting: Sentry refused reports for now (HTTP 429); none more is sent until the app starts again";

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json event_number(int n) {
  return {{"event_id", fmt::format("{:032x}", n)}, {"message", fmt::format("report {}", n)}, {"level", "fatal"}};
}

sentry::Envelope envelope(int n) { return sentry::Envelope::of_event(event_number(n)); }

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class TransportTest : public desktop::testing::TlsPeerTest {
 protected:
  void SetUp() override {
    TlsPeerTest::SetUp();
    if (HasFatalFailure()) return;
    auto dsn = sentry::Dsn::parse(fmt::format("https://PUB@127.0.0.1:{}/42", peer_->port()));
    ASSERT_TRUE(dsn.ok()) << dsn.error().text;
    dsn_.emplace(*dsn);
  }

  std::shared_ptr<HttpTransport> start(std::unique_ptr<::account::http::Http> http, fs::path day_file) {
    return HttpTransport::start(*dsn_, "kivora/0.1.2", std::move(http), log_.sink(),
                                DailyLimit{std::move(day_file), [today = today_] { return today->load(); }});
  }
  std::shared_ptr<HttpTransport> start(MacHttp::Options options) {
    return start(std::make_unique<MacHttp>(std::move(options)), day_file());
  }
  std::shared_ptr<HttpTransport> start() { return start(client_options()); }

  // The next answer, held until the peer releases it.
  void hold_next(std::uint16_t status = 200) {
    PeerAnswer held = PeerAnswer::of(status);
    held.hold = true;
    ASSERT_TRUE(peer_->push(held));
  }
  // A transport whose first envelope is in flight, its answer held.
  std::shared_ptr<HttpTransport> one_in_flight(std::uint16_t status = 200) {
    hold_next(status);
    auto transport = start();
    transport->send_envelope(envelope(1));
    EXPECT_TRUE(peer_->next_request());
    return transport;
  }

  fs::path day_file() const { return folder_ / kDayCountFile; }
  std::string day_count() const { return base::read_file(day_file(), kMaxDayCountFileBytes).value_or("(none)"); }

  // Requests the peer has answered or holds, once it logged every one.
  std::size_t requests() {
    const auto counts = peer_->sync();
    EXPECT_TRUE(counts);
    return counts ? counts->requests : 0;
  }
  std::vector<std::string> lines() const { return log_.lines(); }

  desktop::testing::TempFolder folder_{"crash-transport"};
  ::account::testing::LogLines log_;
  std::shared_ptr<std::atomic<std::uint64_t>> today_ = std::make_shared<std::atomic<std::uint64_t>>(kToday);
  std::optional<sentry::Dsn> dsn_;
};

TEST_F(TransportTest, PostsOneEnvelopeAsTheServiceExpects) {
  auto transport = start();
  EXPECT_TRUE(transport->flush(0ms));  // idle: true without waiting
  const auto before = unix_seconds();
  transport->send_envelope(envelope(1));
  ASSERT_TRUE(transport->flush(30s));
  const auto after = unix_seconds();
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kSent)}));
  EXPECT_EQ(day_count(), "20438 1\n");

  const auto seen = peer_->next_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/api/42/envelope/");
  EXPECT_EQ(seen->header_values("Content-Type"), (std::vector<std::string>{"application/x-sentry-envelope"}));
  const auto auth = seen->header("X-Sentry-Auth");
  ASSERT_TRUE(auth);
  constexpr std::string_view kHead = "Sentry sentry_version=7, sentry_key=PUB, sentry_timestamp=";
  constexpr std::string_view kTail = ", sentry_client=kivora/0.1.2";
  ASSERT_TRUE(auth->starts_with(kHead) && auth->ends_with(kTail)) << *auth;
  const auto stamp = std::stoll(auth->substr(kHead.size(), auth->size() - kHead.size() - kTail.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // One event: the header, the item's header and the event, a line each.
  const std::string body = seen->body_text();
  ASSERT_TRUE(body.ends_with('\n'));
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  const json header = json::parse(body.substr(0, first));
  const json item = json::parse(body.substr(first + 1, second - first - 1));
  const std::string payload = body.substr(second + 1, body.size() - second - 2);
  EXPECT_EQ(header["event_id"], fmt::format("{:032x}", 1));
  EXPECT_TRUE(header["sent_at"].is_string());
  EXPECT_EQ(item, (json{{"type", "event"}, {"length", payload.size()}}));
  EXPECT_EQ(json::parse(payload), event_number(1));
}

TEST_F(TransportTest, CountsTodaysPostsInTheDayCountFile) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    const char* after;
    bool pipe = false;  // a pipe without a writer in the file's place
  };
  const Case kCases[] = {
      {"no file", std::nullopt, "20438 1\n"},
      {"numbers may carry a plus", "+20438 +3", "20438 4\n"},
      {"another day starts again", "20437 10\n", "20438 1\n"},
      {"a count that is no number", "20438 many\n", "20438 1\n"},
      {"a pipe counts as none and is replaced", std::nullopt, "20438 1\n", true},
      {"an oversized file counts as none", "20438 10" + std::string(kMaxDayCountFileBytes, ' '), "20438 1\n"},
  };
  for (int i = 0; const auto& c : kCases) {
    auto transport = start();  // five envelopes each at most
    fs::remove(day_file());
    if (c.before) put(day_file(), *c.before);
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(day_file().c_str(), 0600), 0);
    }
    transport->send_envelope(envelope(++i));
    ASSERT_TRUE(transport->flush(30s)) << c.what;
    EXPECT_EQ(day_count(), c.after) << c.what;
  }
  EXPECT_EQ(requests(), 6u);

  // A day count that cannot be written does not hold the report back.
  put(folder_ / "not-a-folder", "x");
  auto blocked = start(std::make_unique<MacHttp>(client_options()), folder_ / "not-a-folder" / kDayCountFile);
  blocked->send_envelope(envelope(9));
  ASSERT_TRUE(blocked->flush(30s));
  EXPECT_EQ(requests(), 7u);
  EXPECT_EQ(lines(), std::vector<std::string>(7, std::string(kSent)));
}

TEST_F(TransportTest, TenPostsADay) {
  put(day_file(), "20438 9\n");
  auto transport = start();
  for (int i = 1; i <= 3; ++i) transport->send_envelope(envelope(i));
  ASSERT_TRUE(transport->flush(30s));
  EXPECT_EQ(day_count(), "20438 10\n");
  EXPECT_EQ(requests(), 1u);
  // The limit is logged once for the worker; the third report goes silently.
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kSent), std::string(kLimitLine)}));

  today_->store(kToday + 1);
  transport->send_envelope(envelope(4));
  ASSERT_TRUE(transport->flush(30s));
  EXPECT_EQ(day_count(), "20439 1\n");
  EXPECT_EQ(requests(), 2u);
}

TEST_F(TransportTest, EveryAnswerIsLoggedAndNothingIsRetried) {
  auto moved = PeerAnswer::of(302, "moved");
  moved.headers = {{"Location", peer_->origin() + "/elsewhere"}};
  ASSERT_TRUE(peer_->push(moved));
  ASSERT_TRUE(peer_->push(PeerAnswer::of(500, "broken")));
  ASSERT_TRUE(peer_->push(PeerAnswer::of(202)));
  auto transport = start();
  for (int i = 1; i <= 3; ++i) transport->send_envelope(envelope(i));
  ASSERT_TRUE(transport->flush(30s));
  EXPECT_EQ(lines(), (std::vector<std::string>{"crash reporting: a report was not sent (HTTP 302)",
                                               "crash reporting: a report was not sent (HTTP 500)",
                                               std::string(kSent)}));
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(day_count(), "20438 3\n");
}

TEST_F(TransportTest, NoAnswerIsLoggedWithTheClientsError) {
  hold_next();
  auto options = client_options();
  options.total_timeout = 1s;
  auto transport = start(options);
  transport->send_envelope(envelope(1));
  ASSERT_TRUE(transport->flush(30s));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("crash reporting: a report was not sent (no answer: ")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(")")) << logged[0];
  EXPECT_TRUE(peer_->release());
}

TEST_F(TransportTest, FiveEnvelopesATransportAndOnlyEvents) {
  auto transport = start();
  transport->send_envelope(sentry::Envelope{"", {sentry::Item{"session", json{{"sid", "1"}}}}});
  for (int i = 1; i <= 6; ++i) transport->send_envelope(envelope(i));
  ASSERT_TRUE(transport->flush(30s));
  EXPECT_EQ(requests(), 5u);
  EXPECT_EQ(lines(), std::vector<std::string>(5, std::string(kSent)));
  EXPECT_EQ(day_count(), "20438 5\n");
  // The bodies are the five events, in order.
  for (int i = 1; i <= 5; ++i) {
    const auto seen = peer_->next_request(0ms);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->body_text().find(fmt::format("\"report {}\"", i)), std::string::npos) << i;
  }
}

TEST_F(TransportTest, A429DropsTheQueueAndEverythingAfter) {
  auto transport = one_in_flight(429);
  transport->send_envelope(envelope(2));
  transport->send_envelope(envelope(3));
  EXPECT_FALSE(transport->flush(0ms));  // two queued
  ASSERT_TRUE(peer_->release());
  ASSERT_TRUE(transport->flush(30s));
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kRefusedLine)}));

  transport->send_envelope(envelope(4));
  EXPECT_TRUE(transport->flush(0ms));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(TransportTest, FlushGivesUpWhenItsTimeRunsOut) {
  auto transport = one_in_flight();
  EXPECT_FALSE(transport->flush(200ms));
  ASSERT_TRUE(peer_->release());
  EXPECT_TRUE(transport->flush(30s));
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kSent)}));
}

TEST_F(TransportTest, StoppingLetsThePostInFlightFinishAndPostsNothingMore) {
  auto transport = one_in_flight();
  transport->send_envelope(envelope(2));
  EXPECT_FALSE(transport->shutdown(0ms));  // the first in flight, the second queued
  transport->send_envelope(envelope(3));
  ASSERT_TRUE(peer_->release());
  // The post completes after the stop, and its outcome is logged.
  EXPECT_TRUE(log_.wait_for(kSent));
  EXPECT_TRUE(transport->flush(30s));
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kSent)}));
}

TEST_F(TransportTest, DroppingTheTransportStopsIt) {
  auto transport = one_in_flight();
  transport->send_envelope(envelope(2));
  transport.reset();
  ASSERT_TRUE(peer_->release());
  EXPECT_TRUE(log_.wait_for(kSent));
  // A transport started afterwards posts, and only its own envelope.
  auto next = start();
  next->send_envelope(envelope(3));
  ASSERT_TRUE(next->flush(30s));
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(day_count(), "20438 2\n");
}

// A client that fails in a way no client of ours should: it throws.
struct ThrowingHttp final : ::account::http::Http {
  std::shared_ptr<std::atomic<int>> posts;
  base::Result<::account::http::Response, ::account::http::HttpError> post(const ::account::http::Request&) override {
    ++*posts;
    throw std::runtime_error("broken client");
  }
};

TEST_F(TransportTest, AWorkerThatUnwindsStopsTheTransport) {
  auto posts = std::make_shared<std::atomic<int>>(0);
  auto http = std::make_unique<ThrowingHttp>();
  http->posts = posts;
  auto transport = start(std::move(http), day_file());
  transport->send_envelope(envelope(1));
  // Returns only once the guard has given the envelope up.
  ASSERT_TRUE(transport->flush(30s));
  EXPECT_EQ(posts->load(), 1);
  // Stopped: the next envelope is dropped, not posted.
  transport->send_envelope(envelope(2));
  EXPECT_TRUE(transport->flush(30s));
  EXPECT_EQ(posts->load(), 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(TransportTest, WithoutItsThreadEveryEnvelopeIsDropped) {
  bool started = false;
  auto transport = HttpTransport::start(
      *dsn_, "kivora/0.1.2", std::make_unique<MacHttp>(client_options()), log_.sink(), DailyLimit::system(day_file()),
      [&](std::function<void()>) -> std::optional<std::string> {
        started = true;
        return "Resource temporarily unavailable";
      });
  EXPECT_TRUE(started);
  EXPECT_EQ(lines(), (std::vector<std::string>{"crash reporting: cannot start its thread: Resource temporarily "
                                               "unavailable"}));
  transport->send_envelope(envelope(1));
  EXPECT_TRUE(transport->flush(0ms));  // nothing was queued
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(day_file()));
}

TEST(DailyLimit, DayNumbersAndTheFilesCount) {
  using std::chrono::system_clock;
  struct Day {
    std::int64_t seconds;
    std::uint64_t day;
  };
  for (const Day& d : {Day{0, 0}, Day{86'399, 0}, Day{86'400, 1}, Day{1'765'843'200, 20438}, Day{-1, 0},
                       Day{-86'401, 0}}) {
    EXPECT_EQ(day_number(system_clock::time_point{std::chrono::seconds(d.seconds)}), d.day) << d.seconds;
  }

  struct Count {
    const char* file;
    std::uint64_t count;
  };
  const Count kCounts[] = {
      {"20438 9\n", 9},
      {"20438 3 and more\n", 3},
      {"  20438\t\t3", 3},
      {"20438\xc2\xa0" "3", 3},  // Unicode white space separates too
      {"+20438 +3", 3},
      {"20438 18446744073709551615", 18'446'744'073'709'551'615u},
      {"20437 10\n", 0},
      {"", 0},
      {"20438", 0},
      {"20438\n", 0},
      {"day count", 0},
      {"20438 -3", 0},
      {"20438 ++3", 0},
      {"20438 +", 0},
      {"20438 3x", 0},
      {"020438 03", 3},
      {"20438 18446744073709551616", 0},
      {"18446744073709551616 1", 0},
      {"20438 3\xff", 0},  // not UTF-8: unreadable
  };
  for (const auto& c : kCounts) EXPECT_EQ(posts_today(c.file, kToday), c.count) << c.file;
}

}  // namespace
}  // namespace desktop::crash::transport
