#include "desktop/crash/sentry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace desktop::crash::sentry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::chrono::system_clock::time_point kNewYear{1'767'225'600'000ms};  // 2026-01-01 00:00 UTC

TEST(Dsn, ReadsTheAddressAndFormsItsEnvelopeEndpoint) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* key;
    std::optional<std::string> secret;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
    const char* project;
    const char* envelope_url;
  };
  const Case kCases[] = {
      {"https://PUB@127.0.0.1:4242/42", "https", "PUB", std::nullopt, "127.0.0.1", 4242, "", "42",
       "https://127.0.0.1:4242/api/42/envelope/"},
      {"https://0a1b:c2d3@o7.ingest.kivora.example/a/b-c/7", "https", "0a1b", "c2d3", "o7.ingest.kivora.example",
       std::nullopt, "a/b-c", "7", "https://o7.ingest.kivora.example/a/b-c/api/7/envelope/"},
      {"http://k@[::1]:9000/3", "http", "k", std::nullopt, "[::1]", 9000, "", "3",
       "http://[::1]:9000/api/3/envelope/"},
  };
  for (const auto& c : kCases) {
    const auto dsn = Dsn::parse(c.text);
    ASSERT_TRUE(dsn.ok()) << c.text << ": " << dsn.error().text;
    EXPECT_EQ(dsn->text(), c.text);
    EXPECT_EQ(dsn->scheme(), c.scheme);
    EXPECT_EQ(dsn->public_key(), c.key);
    EXPECT_EQ(dsn->secret_key(), c.secret);
    EXPECT_EQ(dsn->host(), c.host);
    EXPECT_EQ(dsn->port(), c.port);
    EXPECT_EQ(dsn->path(), c.path);
    EXPECT_EQ(dsn->project_id(), c.project);
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
  }
}

TEST(Dsn, RefusesWhatIsNoReportingAddress) {
  const char* kRefused[] = {
      "",
      "https://kivora.example/1",     // no key
      "ftp://k@kivora.example/1",
      "HTTPS://k@kivora.example/1",
      "https://k@kivora.example",     // no project
      "https://k@kivora.example/",
      "https://k@kivora.example/a//1",
      "https://k@kivora.example/1?x=1",
      "https://k@kivora.example/1#x",
      "https://k@kivora.example:0/1",
      "https://k@kivora.example:65536/1",
      "https://k@kivora.example:/1",
      "https://k@kivora.example:8a/1",
      "https://k@/1",
      "https://k@[zz]/1",
      "https://k@[::1/1",
      "https://:s@kivora.example/1",
      "https://k:@kivora.example/1",
      "https://k y@kivora.example/1",
      "https://k@kivora.example/1\r\nX: y",
      " https://k@kivora.example/1",
  };
  for (const char* text : kRefused) {
    const auto dsn = Dsn::parse(text);
    ASSERT_FALSE(dsn.ok()) << text;
    EXPECT_TRUE(dsn.error().text.starts_with("not a reporting address: ")) << dsn.error().text;
  }
}

TEST(Dsn, AuthHeader) {
  const auto plain = Dsn::parse("https://PUB@127.0.0.1:4242/42");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->auth_header("kivora/0.1.2", 1'767'225'600),
            "Sentry sentry_version=7, sentry_key=PUB, sentry_timestamp=1767225600, sentry_client=kivora/0.1.2");
  const auto with_secret = Dsn::parse("https://PUB:SEC@kivora.example/42");
  ASSERT_TRUE(with_secret.ok());
  EXPECT_EQ(with_secret->auth_header("kivora/0.1.2", 5),
            "Sentry sentry_version=7, sentry_key=PUB, sentry_timestamp=5, sentry_client=kivora/0.1.2, "
            "sentry_secret=SEC");
}

TEST(Envelope, TimestampsAreUtcWithMilliseconds) {
  using std::chrono::system_clock;
  EXPECT_EQ(timestamp_text(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(timestamp_text(kNewYear + 123ms), "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(timestamp_text(system_clock::time_point{1'709'251'199'999ms}), "2024-02-29T23:59:59.999Z");
}

TEST(Envelope, WrittenAsHeaderItemHeaderAndPayloadLines) {
  // "é" is two bytes; the invalid byte is written as U+FFFD, three more.
  const auto envelope = Envelope::of_event(json{{"event_id", "0123456789abcdef0123456789abcdef"},
                                                {"message", "\xc3\xa9\xff"}});
  EXPECT_EQ(envelope.event_id, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(envelope.holds_event());
  const std::string payload = "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"message\":\"\xc3\xa9\xef\xbf\xbd\"}";
  EXPECT_EQ(write_envelope(envelope, kNewYear),
            "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"sent_at\":\"2026-01-01T00:00:00.000Z\"}\n"
            "{\"length\":" + std::to_string(payload.size()) + ",\"type\":\"event\"}\n" + payload + "\n");
  EXPECT_EQ(payload.size(), 65u);  // bytes, not characters

  const Envelope session{"", {Item{"session", json{{"sid", "x"}}}}};
  EXPECT_FALSE(session.holds_event());
  EXPECT_EQ(write_envelope(session, kNewYear),
            "{\"sent_at\":\"2026-01-01T00:00:00.000Z\"}\n{\"length\":11,\"type\":\"session\"}\n{\"sid\":\"x\"}\n");
}

// Keeps what it is given and answers as told.
struct RecordingTransport final : Transport {
  std::vector<Envelope> sent;
  std::vector<std::chrono::milliseconds> flushes;
  std::vector<std::chrono::milliseconds> shutdowns;
  bool answer = true;

  void send_envelope(Envelope envelope) override { sent.push_back(std::move(envelope)); }
  bool flush(std::chrono::milliseconds timeout) override {
    flushes.push_back(timeout);
    return answer;
  }
  bool shutdown(std::chrono::milliseconds timeout) override {
    shutdowns.push_back(timeout);
    return answer;
  }
};

struct ClientTest : ::testing::Test {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::vector<json> seen_before_send;

  Client client(BeforeSend before_send = {}) {
    auto dsn = Dsn::parse("https://PUB@127.0.0.1:4242/42");
    EXPECT_TRUE(dsn.ok());
    return Client(ClientOptions{*dsn, "kivora@0.1.2", "testers", std::move(before_send), transport},
                  [] { return kNewYear; });
  }
};

TEST_F(ClientTest, CompletesTheEventRunsBeforeSendAndQueuesIt) {
  auto c = client([&](json event) {
    seen_before_send.push_back(event);
    event["message"] = "cleaned";
    return event;
  });
  const std::string id = c.capture_event(json{{"message", "raw"}, {"level", "fatal"}});
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
  EXPECT_EQ(id[12], '4');  // a random (version 4) identifier

  const json completed = {{"event_id", id},
                          {"message", "raw"},
                          {"level", "fatal"},
                          {"timestamp", "2026-01-01T00:00:00.000Z"},
                          {"sdk", {{"name", "kivora"}, {"version", "0.1.2"}}},
                          {"platform", "native"},
                          {"release", "kivora@0.1.2"},
                          {"environment", "testers"}};
  ASSERT_EQ(seen_before_send.size(), 1u);
  EXPECT_EQ(seen_before_send[0], completed);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].event_id, id);
  ASSERT_EQ(transport->sent[0].items.size(), 1u);
  EXPECT_EQ(transport->sent[0].items[0].type, "event");
  json after = completed;
  after["message"] = "cleaned";
  EXPECT_EQ(transport->sent[0].items[0].payload, after);

  EXPECT_NE(c.capture_event(json::object()), id);
}

TEST_F(ClientTest, WhatTheEventHasIsKept) {
  auto c = client();
  const json own = {{"event_id", "00000000000000000000000000000001"}, {"timestamp", 1'700'000'000},
                    {"release", "kivora@0.1.1"}, {"environment", "x"}, {"platform", "other"},
                    {"sdk", {{"name", "y"}}}};
  EXPECT_EQ(c.capture_event(own), "00000000000000000000000000000001");
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].items[0].payload, own);
}

TEST_F(ClientTest, FlushAndCloseGoToTheTransport) {
  auto c = client();
  EXPECT_EQ(c.capture_event(json::array()), "");  // no event
  EXPECT_TRUE(c.flush(20ms));
  transport->answer = false;
  EXPECT_FALSE(c.flush(30ms));
  EXPECT_FALSE(c.close(0ms));
  EXPECT_EQ(transport->flushes, (std::vector<std::chrono::milliseconds>{20ms, 30ms}));
  EXPECT_EQ(transport->shutdowns, (std::vector<std::chrono::milliseconds>{0ms}));

  // Closed: nothing is captured, and the transport is not asked again.
  EXPECT_EQ(c.capture_event(json::object()), "");
  EXPECT_TRUE(c.flush(10ms));
  EXPECT_TRUE(c.close(10ms));
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(transport->flushes.size(), 2u);
  EXPECT_EQ(transport->shutdowns.size(), 1u);
}

}  // namespace
}  // namespace desktop::crash::sentry
