#include "account/loopback.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "account/testing/http_peer.hpp"
#include "base/fd.hpp"
#include "transport/net.hpp"
#include "transport/tcp.hpp"
#include "transport/testing/python_peer.hpp"

namespace account::loopback {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const AnswerPages kPages{"KIVORA sign-in", "You are signed in.", "This link is not valid."};

// Sends `request` on a fresh connection and reads until the listener closes
// it: everything it answered (empty when it answered nothing).
std::string exchange(std::uint16_t port, std::string_view request) {
  const transport::net::SocketAddr address{transport::net::IpAddr::v4(127, 0, 0, 1), port};
  auto stream = transport::tcp::TcpStream::connect(address, 10s);
  EXPECT_TRUE(stream.ok());
  if (!stream) return {};
  EXPECT_TRUE(stream->set_read_timeout(20s).ok());
  if (!request.empty()) {
    EXPECT_TRUE(stream->write_all(base::as_bytes(request)).ok());
  }
  std::string received;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    auto n = stream->read(chunk);
    if (!n) {
      if (n.error().kind == base::IoKind::Interrupted) continue;
      ADD_FAILURE() << "read: " << n.error();
      return received;
    }
    if (*n == 0) return received;
    received.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

std::string status_line(std::string_view answer) {
  return std::string(answer.substr(0, answer.find("\r\n")));
}

std::string body_of(std::string_view answer) {
  const std::size_t split = answer.find("\r\n\r\n");
  return split == std::string_view::npos ? std::string() : std::string(answer.substr(split + 4));
}

// A listener waiting on its own thread until a code, its deadline or `stop`.
class Waiting {
 public:
  explicit Waiting(std::chrono::milliseconds client_limit = kClientLimit,
                   std::chrono::milliseconds wait = 60s, AnswerPages pages = kPages) {
    auto bound = Loopback::bind(client_limit);
    EXPECT_TRUE(bound.ok());
    listener_.emplace(std::move(*bound));
    port_ = listener_->port();
    state_ = listener_->state();
    result_ = std::async(std::launch::async, [this, wait, pages = std::move(pages)] {
      return listener_->wait(Clock::now() + wait, [this] { return stop_.load(); }, pages);
    });
  }
  ~Waiting() {
    stop_ = true;
    if (result_.valid()) result_.wait();
  }

  std::uint16_t port() const { return port_; }
  const std::string& state() const { return state_; }
  void stop() { stop_ = true; }
  // How the wait ended.
  base::Result<std::string, WaitError> result() { return result_.get(); }
  bool still_waiting() { return result_.wait_for(0s) == std::future_status::timeout; }

 private:
  std::optional<Loopback> listener_;
  std::uint16_t port_ = 0;
  std::string state_;
  std::atomic<bool> stop_{false};
  std::future<base::Result<std::string, WaitError>> result_;
};

TEST(LoopbackTest, BindsLoopbackWithAFreshState) {
  auto a = Loopback::bind();
  auto b = Loopback::bind();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  EXPECT_EQ(a->state().size(), 32u);
  EXPECT_EQ(a->state().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->state(), b->state());
  EXPECT_EQ(a->target().port, a->port());
  EXPECT_EQ(a->target().state, a->state());
}

// Every refused request is answered and leaves the listener waiting; the
// callback then ends the wait.
TEST(LoopbackTest, RefusedRequestsAreAnsweredAndTheWaitGoesOn) {
  Waiting waiting;
  const std::string s = waiting.state();
  std::string wrong = s;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"an icon", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"the bare root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST", "POST /?oobCode=abc&state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/2", "GET /?oobCode=abc&state=" + s + " HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"lower-case method", "get /?oobCode=abc&state=" + s + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two blanks", "GET  /?oobCode=abc&state=" + s + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"wrong state", "GET /?oobCode=abc&state=" + wrong + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"state missing", "GET /?oobCode=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"code missing", "GET /?state=" + s + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"an extra key", "GET /?oobCode=abc&state=" + s + "&lang=en HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a repeated key", "GET /?oobCode=abc&state=" + s + "&state=" + s + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a key in other case", "GET /?OOBCODE=abc&state=" + s + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"an empty value", "GET /?oobCode=&state=" + s + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a piece without =", "GET /?oobCode=abc&state=" + s + "&x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a percent sign", "GET /?oobCode=a%41c&state=" + s + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a value over 512", "GET /?oobCode=" + std::string(513, 'a') + "&state=" + s +
                               " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Without the length rule this path would be a 404.
      {"a request line over 2048 bytes", "GET /" + std::string(2100, 'x') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not UTF-8", "GET /?oobCode=abc&state=" + s + "\xff HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(waiting.port(), c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    EXPECT_NE(body_of(answer).find("<p>This link is not valid.</p>"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(waiting.still_waiting());

  const std::string answer =
      exchange(waiting.port(), "GET /?oobCode=code-1_x&state=" + s + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  auto result = waiting.result();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "code-1_x");
}

// The callback as a browser sends it, with the keys in either order.
TEST(LoopbackTest, ABrowsersCallbackIsAcceptedInEitherKeyOrder) {
  const char* kBrowser =
      "import sys, urllib.request\n"
      "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
      "with opener.open(sys.argv[1], timeout=20) as r:\n"
      "    print(r.status)\n"
      "    print(r.headers['Content-Type'])\n"
      "    print(r.read().decode('utf-8'))\n";
  for (const bool state_first : {false, true}) {
    Waiting waiting;
    const std::string code = "oob-" + std::to_string(state_first);
    const std::string query = state_first ? "state=" + waiting.state() + "&oobCode=" + code
                                          : "oobCode=" + code + "&state=" + waiting.state();
    const auto out = transport::testing::run_python(
        "/usr/bin/python3", "-c",
        {kBrowser, "http://127.0.0.1:" + std::to_string(waiting.port()) + "/?" + query});
    ASSERT_TRUE(out.has_value()) << "state first: " << state_first;
    EXPECT_EQ(out->substr(0, out->find('\n')), "200");
    EXPECT_NE(out->find("text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(out->find("<p>You are signed in.</p>"), std::string::npos);
    auto result = waiting.result();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, code);
  }
}

TEST(LoopbackTest, TheAnswerIsExactlyTheFixedHeadAndPage) {
  const AnswerPages pages{"Sign <in> & \"go\"", "It's done.", "No."};
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>Sign &lt;in&gt; &amp; &quot;go&quot;</title></head>"
      "<body style=\"font-family:system-ui,sans-serif;margin:3em auto;max-width:32em;padding:0 1em;"
      "line-height:1.5\"><h1 style=\"font-size:1.4em\">Sign &lt;in&gt; &amp; &quot;go&quot;</h1>"
      "<p>It&#39;s done.</p></body></html>";
  const std::string expected =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "\r\n" + body;
  EXPECT_EQ(answer(Verdict::Ok, pages), expected);
  EXPECT_EQ(status_line(answer(Verdict::NotFound, pages)), "HTTP/1.1 404 Not Found");
  EXPECT_NE(answer(Verdict::BadRequest, pages).find("<p>No.</p>"), std::string::npos);
}

TEST(LoopbackTest, TheTitleIsEscapedOnTheServedPage) {
  Waiting waiting(kClientLimit, 60s, AnswerPages{"a<b", "done", "refused"});
  const std::string answer = exchange(waiting.port(), "GET /nowhere HTTP/1.1\r\n\r\n");
  EXPECT_NE(answer.find("<title>a&lt;b</title>"), std::string::npos);
  EXPECT_NE(answer.find("<h1 style=\"font-size:1.4em\">a&lt;b</h1>"), std::string::npos);
  EXPECT_EQ(escape("plain é 1"), "plain é 1");
}

TEST(LoopbackTest, ASilentClientIsDroppedUnansweredAndTheWaitGoesOn) {
  Waiting waiting(200ms);
  EXPECT_EQ(exchange(waiting.port(), ""), "");
  EXPECT_EQ(exchange(waiting.port(), "GET /?oobCode=abc&sta"), "");
  EXPECT_TRUE(waiting.still_waiting());
  const std::string answer =
      exchange(waiting.port(), "GET /?state=" + waiting.state() + "&oobCode=z HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(waiting.result().ok());
}

TEST(LoopbackTest, AClientThatKeepsSendingIsCutOffWithinItsTime) {
  Waiting waiting;
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  // Small buffers on this side, so the 8 MB cannot all wait in the kernel:
  // the client only gets rid of them if the listener reads them.
  const int buffer = 64 * 1024;
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  const timeval give_up{30, 0};  // only if the listener never lets go
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof give_up), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(waiting.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const auto started = Clock::now();
  const std::string bytes = "GET /favicon.ico HTTP/1.1\r\n\r\n" + std::string(8 * 1024 * 1024, 'x');
  std::size_t sent = 0;
  int error = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(client.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errno;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto took = Clock::now() - started;
  EXPECT_LT(sent, bytes.size()) << "the listener read it all";
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
  EXPECT_LT(took, kClientLimit);

  // The listener has let go and serves the next client.
  EXPECT_TRUE(waiting.still_waiting());
  const std::string answer =
      exchange(waiting.port(), "GET /?state=" + waiting.state() + "&oobCode=z HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(waiting.result().ok());
}

TEST(LoopbackTest, TheWaitEndsAtItsDeadlineOrWhenStopped) {
  {
    Waiting waiting(kClientLimit, 50ms);
    auto result = waiting.result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WaitError::Kind::TimedOut);
  }
  {
    Waiting waiting;
    waiting.stop();
    auto result = waiting.result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WaitError::Kind::Stopped);
  }
  {
    // A stop while a client holds the listener ends the wait too.
    Waiting waiting;
    const transport::net::SocketAddr address{transport::net::IpAddr::v4(127, 0, 0, 1),
                                             waiting.port()};
    auto silent = transport::tcp::TcpStream::connect(address, 10s);
    ASSERT_TRUE(silent.ok());
    waiting.stop();
    auto result = waiting.result();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, WaitError::Kind::Stopped);
  }
}

TEST(JudgeTest, ReadsOnUntilTheHeadIsWhole) {
  const std::string s(32, 'a');
  const std::string valid = "GET /?oobCode=c&state=" + s + " HTTP/1.1\r\n";
  using Kind = Judgement::Kind;
  struct Case {
    const char* name;
    std::string received;
    Kind kind;
    Verdict verdict;
  };
  const std::string line_2048 = "GET /" + std::string(2048 - 14, 'x') + " HTTP/1.1";
  const Case cases[] = {
      {"nothing yet", "", Kind::ReadOn, Verdict::BadRequest},
      {"half a line", valid.substr(0, 20), Kind::ReadOn, Verdict::BadRequest},
      {"a line without its head's end", valid + "Host: x\r\n", Kind::ReadOn, Verdict::BadRequest},
      {"the head whole", valid + "Host: x\r\n\r\n", Kind::Answer, Verdict::Ok},
      {"what follows the head is ignored", valid + "\r\nbody bytes", Kind::Answer, Verdict::Ok},
      {"2048 bytes of line are still read", line_2048 + "\r\n\r\n", Kind::Answer,
       Verdict::NotFound},
      {"2049 bytes without a line end", std::string(2049, 'G'), Kind::Answer,
       Verdict::BadRequest},
      {"a head over 16384 bytes", valid + std::string(16400, 'h'), Kind::Answer,
       Verdict::BadRequest},
      {"a long head still read on", valid + std::string(16000, 'h'), Kind::ReadOn,
       Verdict::BadRequest},
  };
  ASSERT_EQ(line_2048.size(), 2048u);
  for (const Case& c : cases) {
    const Judgement j = judge(c.received, s);
    EXPECT_EQ(j.kind, c.kind) << c.name;
    if (c.kind == Kind::Answer) {
      EXPECT_EQ(j.verdict, c.verdict) << c.name;
    }
  }
  EXPECT_EQ(judge(valid + "\r\n", s).code, "c");
}

TEST(GetTest, ReadsPlainAndChunkedAnswers) {
  auto peer = testing::HttpPeer::start();
  ASSERT_TRUE(peer.has_value());
  testing::PeerAnswer chunked = testing::PeerAnswer::of(201, "split into small chunks");
  chunked.length = testing::PeerAnswer::Length::Chunked;
  chunked.chunk_size = 5;
  ASSERT_TRUE(peer->push(testing::PeerAnswer::of(200, "plain body")));
  ASSERT_TRUE(peer->push(chunked));
  ASSERT_TRUE(peer->push(testing::PeerAnswer::of(404, "none")));

  const std::string base = "http://127.0.0.1:" + std::to_string(peer->port());
  auto plain = get(base + "/x?y=1");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->status_line.substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_EQ(plain->body, "plain body");
  auto request = peer->next_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, "/x?y=1");
  EXPECT_EQ(request->header("Host"), "127.0.0.1:" + std::to_string(peer->port()));

  auto decoded = get(base + "/chunks");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->status_line.substr(0, 13), "HTTP/1.1 201 ");
  EXPECT_EQ(decoded->body, "split into small chunks");
  ASSERT_TRUE(peer->next_request().has_value());

  // No path asks for "/"; a "+" before the port is taken.
  auto bare = get("http://127.0.0.1:+" + std::to_string(peer->port()));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->status_line.substr(0, 13), "HTTP/1.1 404 ");
  request = peer->next_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->path, "/");
}

TEST(GetTest, RefusesAnythingButALoopbackPort) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"http://localhost:8080/", "not a loopback address"},
      {"https://127.0.0.1:8080/", "not a loopback address"},
      {"http://127.0.0.2:8080/", "not a loopback address"},
      {"http://127.0.0.1:/x", "no port"},
      {"http://127.0.0.1:", "no port"},
      {"http://127.0.0.1:99999/", "no port"},
      {"http://127.0.0.1:65536", "no port"},
      {"http://127.0.0.1:+/", "no port"},
      {"http://127.0.0.1:-1/", "no port"},
      {"http://127.0.0.1:80x/", "no port"},
  };
  for (const Case& c : cases) {
    auto answer = get(c.url);
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().kind, base::IoKind::InvalidInput) << c.url;
    EXPECT_EQ(answer.error().text, c.error) << c.url;
  }
}

}  // namespace
}  // namespace account::loopback
