#include "account/loopback.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "account/hex.hpp"
#include "account/http.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "transport/net.hpp"
#include "transport/tcp.hpp"

namespace account::loopback {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStateBytes = 16;
constexpr std::size_t kReadChunk = 1024;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

Judgement answer_with(Verdict verdict, std::string code = {}) {
  return Judgement{Judgement::Kind::Answer, verdict, std::move(code)};
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_plain_value(std::string_view value) {
  if (value.empty() || value.size() > kMaxValue) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

// The request line decides; the headers are never read.
Judgement judge_line(std::string_view line, std::string_view state) {
  const Judgement bad = answer_with(Verdict::BadRequest);
  if (!base::utf8::is_valid(line)) return bad;
  if (std::count(line.begin(), line.end(), ' ') != 2) return bad;
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method != "GET" || !version.starts_with("HTTP/1.")) return bad;
  if (target == "/") return bad;
  if (!target.starts_with("/?")) return answer_with(Verdict::NotFound);

  std::optional<std::string_view> code;
  std::optional<std::string_view> given_state;
  std::string_view query = target.substr(2);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return bad;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (!is_plain_value(value)) return bad;
    std::optional<std::string_view>* slot = key == "oobCode" ? &code
                                            : key == "state" ? &given_state
                                                             : nullptr;
    if (slot == nullptr || slot->has_value()) return bad;
    *slot = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code || !given_state || !equal_in_constant_time(*given_state, state)) return bad;
  return answer_with(Verdict::Ok, std::string(*code));
}

std::string_view status_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok: return "200 OK";
    case Verdict::BadRequest: return "400 Bad Request";
    case Verdict::NotFound: return "404 Not Found";
  }
  return "400 Bad Request";
}

timeval timeval_of(std::chrono::microseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

// Writes what it can; a client that stops reading loses its answer.
void send_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes left unread at close make the kernel reset the connection, which
// can throw the answer away before the client reads it: take what is there,
// but no more than a browser's leftovers and only until the client's time is
// up, so that a client that keeps sending cannot hold the listener.
void drain(int fd, Clock::time_point until) {
  std::array<char, kReadChunk> sink;
  for (std::size_t taken = 0; taken < kMaxDrain && Clock::now() < until;) {
    const ssize_t n = ::recv(fd, sink.data(), std::min(sink.size(), kMaxDrain - taken), MSG_DONTWAIT);
    if (n <= 0) return;
    taken += static_cast<std::size_t>(n);
  }
}

base::IoError invalid_input(std::string text) {
  return base::IoError{base::IoKind::InvalidInput, std::move(text)};
}

// 0 to 65535, a "+" allowed before the digits.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

bool is_chunked(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return lower.find("transfer-encoding: chunked") != std::string::npos;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string answer(Verdict verdict, const AnswerPages& pages) {
  const std::string title = escape(pages.title);
  const std::string text = escape(verdict == Verdict::Ok ? pages.done : pages.refused);
  const std::string body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>{0}</title></head><body "
      "style=\"font-family:system-ui,sans-serif;margin:3em auto;max-width:32em;padding:0 "
      "1em;line-height:1.5\"><h1 style=\"font-size:1.4em\">{0}</h1><p>{1}</p></body></html>",
      title, text);
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      status_text(verdict), body.size(), body);
}

Judgement judge(std::string_view received, std::string_view state) {
  const std::size_t line_end = received.find(kLineEnd);
  if (line_end == std::string_view::npos) {
    if (received.size() > kMaxRequestLine) return answer_with(Verdict::BadRequest);
    return Judgement{};
  }
  if (line_end > kMaxRequestLine) return answer_with(Verdict::BadRequest);
  if (received.find(kHeadEnd) == std::string_view::npos) {
    if (received.size() > kMaxHead) return answer_with(Verdict::BadRequest);
    return Judgement{};
  }
  return judge_line(received.substr(0, line_end), state);
}

std::string WaitError::text() const {
  switch (kind) {
    case Kind::TimedOut: return "timed out";
    case Kind::Stopped: return "stopped";
    case Kind::Failed: return io.text;
  }
  return io.text;
}

base::Result<Loopback, base::IoError> Loopback::bind(std::chrono::milliseconds client_limit) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Err{base::IoError::last_os_error()};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Err{base::IoError::last_os_error()};
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return base::Err{base::IoError::last_os_error()};
  }
  std::array<std::uint8_t, kStateBytes> random{};
  base::fill_random(random);
  return Loopback(std::move(fd), ntohs(bound.sin_port), account::hex(random), client_limit);
}

base::Result<std::string, WaitError> Loopback::wait(Clock::time_point deadline,
                                                    const std::function<bool()>& stop,
                                                    const AnswerPages& pages) {
  if (stop()) return base::Err{WaitError{WaitError::Kind::Stopped, {}}};
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return base::Err{WaitError{WaitError::Kind::TimedOut, {}}};
    const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      if (auto code = serve(base::UniqueFd(connection), deadline, stop, pages)) {
        return std::move(*code);
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kAcceptPoll, deadline - now));
    } else if (errno != EINTR && errno != ECONNABORTED) {
      return base::Err{WaitError{WaitError::Kind::Failed, base::IoError::last_os_error()}};
    }
    if (stop()) return base::Err{WaitError{WaitError::Kind::Stopped, {}}};
  }
}

std::optional<std::string> Loopback::serve(base::UniqueFd connection, Clock::time_point deadline,
                                           const std::function<bool()>& stop,
                                           const AnswerPages& pages) {
  const Clock::time_point until = std::min(Clock::now() + client_limit_, deadline);
  const int fd = connection.get();
  // Whether an accepted socket inherits O_NONBLOCK differs between systems.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  const timeval write_limit = timeval_of(kWriteLimit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);

  std::string received;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (stop()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    // A zero read time-out would wait for ever: no time left is the deadline.
    if (left.count() <= 0) return std::nullopt;
    const timeval slice = timeval_of(std::min<std::chrono::microseconds>(left, kReadSlice));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    received.append(chunk.data(), static_cast<std::size_t>(n));
    Judgement judgement = judge(received, state_);
    if (judgement.kind == Judgement::Kind::ReadOn) continue;
    drain(fd, until);
    send_whole(fd, answer(judgement.verdict, pages));
    ::shutdown(fd, SHUT_WR);
    drain(fd, until);
    if (judgement.verdict != Verdict::Ok) return std::nullopt;
    return std::move(judgement.code);
  }
}

base::Result<GetAnswer, base::IoError> get(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return base::Err{invalid_input("not a loopback address")};
  url.remove_prefix(kPrefix.size());
  const std::size_t slash = url.find('/');
  const auto port = port_of(url.substr(0, slash));
  if (!port) return base::Err{invalid_input("no port")};
  const std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));

  const transport::net::SocketAddr address{transport::net::IpAddr::v4(127, 0, 0, 1), *port};
  auto stream = transport::tcp::TcpStream::connect(address, kGetReadLimit);
  if (!stream) return base::Err{std::move(stream).error()};
  SW_TRY_VOID(stream->set_read_timeout(kGetReadLimit));
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, *port);
  SW_TRY_VOID(stream->write_all(base::as_bytes(request)));

  base::Bytes received;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    auto n = stream->read(chunk);
    if (!n) {
      if (n.error().kind == base::IoKind::Interrupted) continue;
      return base::Err{std::move(n).error()};
    }
    if (*n == 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }

  const std::string_view all = base::as_chars(received);
  const std::size_t split = all.find(kHeadEnd);
  const std::string_view head = all.substr(0, split);
  GetAnswer out;
  out.status_line = base::utf8::to_valid(head.substr(0, head.find(kLineEnd)));
  if (split != std::string_view::npos) {
    const std::string_view body = all.substr(split + kHeadEnd.size());
    if (is_chunked(head)) {
      const auto data = http::unchunk(base::as_bytes(body));
      if (data) out.body = base::utf8::to_valid(base::as_chars(*data));
    } else {
      out.body = base::utf8::to_valid(body);
    }
  }
  return out;
}

}  // namespace account::loopback
