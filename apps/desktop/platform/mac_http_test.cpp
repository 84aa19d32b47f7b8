#include "desktop/platform/mac_http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "account/testing/http_peer.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/testing/tls_peer_test.hpp"

namespace desktop::platform::mac_http {
namespace {

using ::account::http::Request;
using ::account::testing::PeerAnswer;

class MacHttpTest : public desktop::testing::TlsPeerTest {
 protected:
  MacHttp::Options trusting(std::chrono::milliseconds total = std::chrono::seconds(20)) const {
    auto o = client_options();
    o.total_timeout = total;
    return o;
  }
  Request to_peer(std::string path = "/upload") const {
    return Request{peer_->origin() + path, "application/json", {}, base::Bytes{'{', '}'}};
  }
  // The peer's totals once every request it logged has been read.
  ::account::testing::PeerCounts counts() {
    auto c = peer_->sync();
    EXPECT_TRUE(c);
    return c.value_or(::account::testing::PeerCounts{});
  }
};

TEST_F(MacHttpTest, LinksTheOpensslWeBuildWith) {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_TRUE(std::string_view(info->ssl_version).starts_with("OpenSSL/")) << info->ssl_version;
}

TEST_F(MacHttpTest, OnlyHttpsAddressesAreSent) {
  const std::string port = std::to_string(peer_->port());
  const std::string kRefused[] = {
      "http://127.0.0.1:" + port + "/x", "HTTPS://127.0.0.1:" + port + "/x",
      " https://127.0.0.1:" + port + "/x", "", "https:/127.0.0.1:" + port,
  };
  MacHttp http(trusting());
  for (const auto& url : kRefused) {
    auto request = to_peer();
    request.url = url;
    const auto result = http.post(request);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().message(), "only https:// addresses are sent") << url;
  }
  // The factory's clients refuse in the same way.
  auto request = to_peer();
  request.url = "http://127.0.0.1:" + port + "/x";
  const auto from_factory = mac::usage_http()->post(request);
  ASSERT_FALSE(from_factory.ok());
  EXPECT_EQ(from_factory.error().message(), "only https:// addresses are sent");
  EXPECT_EQ(counts().connections, 0u);
}

TEST_F(MacHttpTest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  auto moved = PeerAnswer::of(302, "moved");
  moved.headers = {{"Location", peer_->origin() + "/elsewhere"}};
  ASSERT_TRUE(peer_->push(moved));
  ASSERT_TRUE(peer_->push(PeerAnswer::of(500, "it broke\n")));
  ASSERT_TRUE(peer_->push(PeerAnswer::of(200, "1")));
  MacHttp http(trusting());
  struct Want {
    std::uint16_t status;
    std::string_view body;
  };
  for (const Want& want : {Want{302, "moved"}, Want{500, "it broke\n"}, Want{200, "1"}}) {
    const auto result = http.post(to_peer());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, want.status);
    EXPECT_EQ(base::as_chars(result->body), want.body);
  }
  // Three requests, none to the Location.
  EXPECT_EQ(counts().requests, 3u);
  const auto seen = peer_->take_requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.path, "/upload");
}

TEST_F(MacHttpTest, AnswersOverOneMebibyteAreRefused) {
  struct Case {
    const char* name;
    PeerAnswer answer;
    bool accepted;
  };
  const auto sized = [](std::size_t n, PeerAnswer::Length length) {
    PeerAnswer a;
    a.body_size = n;
    a.length = length;
    return a;
  };
  // A declared length over the limit is refused on the header alone: the
  // peer sends no body, so a client that waited for one would time out.
  PeerAnswer declared_only;
  declared_only.declared_length = kMaxAnswerBytes + 1;
  using L = PeerAnswer::Length;
  const Case kCases[] = {
      {"declared, exactly the limit", sized(kMaxAnswerBytes, L::Declared), true},
      {"declared one over, no body sent", declared_only, false},
      {"declared one over, body sent", sized(kMaxAnswerBytes + 1, L::Declared), false},
      {"chunked, exactly the limit", sized(kMaxAnswerBytes, L::Chunked), true},
      {"chunked one over", sized(kMaxAnswerBytes + 1, L::Chunked), false},
      {"undeclared one over", sized(kMaxAnswerBytes + 1, L::None), false},
      {"undeclared, far over", sized(3 * kMaxAnswerBytes, L::None), false},
  };
  MacHttp http(trusting(std::chrono::seconds(10)));
  for (const auto& c : kCases) {
    ASSERT_TRUE(peer_->push(c.answer)) << c.name;
    const auto result = http.post(to_peer());
    EXPECT_EQ(result.ok(), c.accepted) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result->body.size(), kMaxAnswerBytes) << c.name;
    } else {
      EXPECT_EQ(result.error().message(), "the answer is too long") << c.name;
    }
  }
}

TEST_F(MacHttpTest, HeadersGoInOrderAfterTheContentType) {
  auto request = to_peer("/h?x=1");
  request.content_type = "application/x-www-form-urlencoded";
  request.headers = {{"X-Upload-Auth", "Key key=abc"},
                     {"X-Repeat", "one"},
                     {"Content-Type", "text/plain"},
                     {"X-Repeat", "two"},
                     {"X-Empty", ""}};
  request.body = base::Bytes(3000, 'b');  // large enough for libcurl to ask "Expect: 100-continue"
  MacHttp http(trusting());
  const auto result = http.post(request);
  ASSERT_TRUE(result.ok()) << result.error();
  auto seen = peer_->next_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/h?x=1");
  EXPECT_EQ(seen->body, request.body);
  EXPECT_EQ(seen->header_values("Content-Type"),
            (std::vector<std::string>{"application/x-www-form-urlencoded", "text/plain"}));
  EXPECT_EQ(seen->header_values("X-Repeat"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen->header_values("X-Empty"), (std::vector<std::string>{""}));
  // Ours in the request's order, the content type first.
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen->headers) {
    if (name.starts_with("X-") || name == "Content-Type") ours.push_back(name + ": " + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "Content-Type: application/x-www-form-urlencoded",
                      "X-Upload-Auth: Key key=abc", "X-Repeat: one",
                      "Content-Type: text/plain", "X-Repeat: two", "X-Empty: "}));
}

TEST_F(MacHttpTest, AHeaderThatBreaksItsLineIsNotSent) {
  MacHttp http(trusting());
  const std::pair<std::string, std::string> kBad[] = {
      {"X-A", "v\r\nX-Injected: 1"}, {"X-A", "v\nw"}, {"Bad Name", "v"}, {"", "v"}, {"X:A", "v"},
  };
  for (const auto& header : kBad) {
    auto request = to_peer();
    request.headers = {header};
    const auto result = http.post(request);
    EXPECT_FALSE(result.ok()) << header.first;
  }
  EXPECT_EQ(counts().connections, 0u);
}

TEST_F(MacHttpTest, AHeldAnswerTimesOutWithoutTheAddressInTheText) {
  PeerAnswer held = PeerAnswer::of(200, "late");
  held.hold = true;
  ASSERT_TRUE(peer_->push(held));
  MacHttp http(trusting(std::chrono::seconds(1)));
  const auto request = to_peer("/secret-path");
  const auto result = http.post(request);
  ASSERT_FALSE(result.ok());
  const std::string text = result.error().debug();
  EXPECT_TRUE(text.starts_with("Network(\"")) << text;
  for (const std::string& part : {request.url, std::string("127.0.0.1"), std::string("secret-path"),
                                  std::to_string(peer_->port()), std::string("https")}) {
    EXPECT_EQ(text.find(part), std::string::npos) << text << " holds " << part;
  }
  EXPECT_TRUE(peer_->next_request());  // it did reach the peer
  EXPECT_TRUE(peer_->release());
}

TEST_F(MacHttpTest, TlsFailsWithoutTheTestCa) {
  MacHttp http;  // the system's trust store only
  const auto result = http.post(to_peer());
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_EQ(result.error().message().find("127.0.0.1"), std::string::npos);
  const auto c = counts();
  EXPECT_EQ(c.connections, 1u);
  EXPECT_EQ(c.requests, 0u);
}

// A real address goes to the peer by a route; the certificate is checked
// against the real host name.
TEST_F(MacHttpTest, ARouteTakesTheRealAddressToThePeer) {
  MacHttp http(client_options(true));
  for (const std::string host : {"api-eu.mixpanel.com", "api.mixpanel.com", "api-in.mixpanel.com"}) {
    auto request = to_peer();
    request.url = "https://" + host + "/track?ip=1&verbose=1";
    const auto result = http.post(request);
    ASSERT_TRUE(result.ok()) << host << ": " << result.error();
    auto seen = peer_->next_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Host"), host);
    EXPECT_EQ(seen->path, "/track?ip=1&verbose=1");
  }
  // A host the certificate does not name fails its check.
  auto request = to_peer();
  request.url = "https://other.kivora.example/x";
  EXPECT_FALSE(http.post(request).ok());
}

}  // namespace
}  // namespace desktop::platform::mac_http
