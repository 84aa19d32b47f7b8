#include "account/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <sstream>
#include <string>

#include "account/testing/http_peer.hpp"
#include "base/fd.hpp"

namespace account::http {
namespace {

std::optional<std::string> unchunk_text(std::string_view body) {
  auto out = unchunk(base::as_bytes(body));
  if (!out) return std::nullopt;
  return std::string(base::as_chars(*out));
}

TEST(Unchunk, DecodesOrRefuses) {
  struct Case {
    const char* name;
    std::string_view body;
    std::optional<std::string_view> want;
  };
  const Case kCases[] = {
      {"two chunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"extension ignored", "4;x=1\r\nWiki\r\n0\r\n\r\n", "Wiki"},
      {"blanks around the size", " 4 \r\nWiki\r\n0\r\n\r\n", "Wiki"},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"lower-case hex", "a\r\n0123456789\r\n0\r\n", "0123456789"},
      {"leading plus", "+4\r\nWiki\r\n0\r\n", "Wiki"},
      {"only the last chunk", "0\r\n", ""},
      {"trailers ignored", "1\r\nx\r\n0\r\nX-Trailer: y\r\n\r\ngarbage", "x"},
      {"closing bytes not checked", "4\r\nWikiZZ0\r\n", "Wiki"},
      {"chunk cut short", "5\r\nWiki", std::nullopt},
      {"empty size line", "\r\nWiki\r\n0\r\n", std::nullopt},
      {"not a hex digit", "g\r\nx\r\n0\r\n", std::nullopt},
      {"lone plus", "+\r\n\r\n0\r\n", std::nullopt},
      {"minus", "-1\r\nx\r\n0\r\n", std::nullopt},
      {"ends after the data", "4\r\nWiki", std::nullopt},
      {"ends after the closing bytes", "4\r\nWiki\r\n", std::nullopt},
      {"no line end", "4", std::nullopt},
      {"empty body", "", std::nullopt},
      {"size line not UTF-8", "4\xFF\r\nWiki\r\n0\r\n", std::nullopt},
      {"16 hex digits fit", "0000000000000000\r\n", ""},
      {"beyond 64 bits", "10000000000000000\r\nx\r\n0\r\n", std::nullopt},
      // The largest size must not wrap when the closing bytes are added.
      {"largest size", "ffffffffffffffff\r\nxx\r\n0\r\n", std::nullopt},
      {"size one short of the end", "fffffffffffffffe\r\nxx\r\n0\r\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(unchunk_text(c.body), c.want) << c.name;
  }
}

TEST(HttpError, DebugFormQuotesAndEscapes) {
  struct Case {
    std::string_view message, want;
  };
  const Case kCases[] = {
      {"Timeout was reached", R"(Network("Timeout was reached"))"},
      {"say \"hi\"", R"(Network("say \"hi\""))"},
      {"back\\slash", R"(Network("back\\slash"))"},
      {"two\nlines\r\tend", R"(Network("two\nlines\r\tend"))"},
      {std::string_view("nul\0bell\x07", 9), R"(Network("nul\0bell\u{7}"))"},
      {"caf\xC3\xA9 \xFF", "Network(\"caf\xC3\xA9 \xEF\xBF\xBD\")"},
      {"", R"(Network(""))"},
  };
  for (const auto& c : kCases) {
    const auto e = HttpError::network(std::string(c.message));
    EXPECT_EQ(e.debug(), c.want);
    EXPECT_EQ(e.message(), c.message);
    std::ostringstream printed;
    printed << e;
    EXPECT_EQ(printed.str(), c.want);
  }
}

// Sends `request` to 127.0.0.1:port and reads the answer until the peer
// closes; nothing when the exchange fails.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  timeval limit{30, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// The peer's chunked coding (Python's, not ours) decodes with unchunk, and
// the peer logs the request as it came, repeated headers in order.
TEST(HttpPeer, PlainRequestLoggedAndChunkedAnswerDecodes) {
  auto peer = testing::HttpPeer::start();
  ASSERT_TRUE(peer);
  auto answer = testing::PeerAnswer::of(201, "Wikipedia, the free encyclopedia");
  answer.length = testing::PeerAnswer::Length::Chunked;
  answer.chunk_size = 5;
  answer.headers = {{"X-Answer", "yes"}};
  ASSERT_TRUE(peer->push(answer));

  auto raw = exchange(peer->port(),
                      "POST /cb?state=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nX-B: b\r\n"
                      "X-A: 2\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_TRUE(raw);
  const auto split = raw->find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << *raw;
  const std::string head = raw->substr(0, split);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 201")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Answer: yes"), std::string::npos) << head;
  auto body = unchunk(base::as_bytes(std::string_view(*raw).substr(split + 4)));
  ASSERT_TRUE(body);
  EXPECT_EQ(base::as_chars(*body), "Wikipedia, the free encyclopedia");

  auto seen = peer->next_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/cb?state=1");
  EXPECT_EQ(seen->header_values("x-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen->header("X-B"), "b");
  EXPECT_EQ(seen->body_text(), "hello");
  auto counts = peer->sync();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->requests, 1u);
  EXPECT_EQ(counts->connections, 1u);
}

}  // namespace
}  // namespace account::http
