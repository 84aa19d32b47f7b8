#pragma once
// The one-time HTTP listener an e-mail sign-in link leads back to, and the
// minimal GET client with which the fake backend plays the browser.
//
// A Loopback listens on 127.0.0.1 at a port the system picks and holds a
// fresh secret state token. `wait` serves one connection at a time until a
// request carries that token with a code: it polls for connections every
// 50 ms and reads at most 100 ms at a time, so a stop is noticed within about
// 100 ms, and one client holds it for at most the client limit. Only the
// request line is judged; the page answered comes from the caller's texts.
//
// A Loopback is owned by one thread (the sign-in worker); `get` may run on
// any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "account/backend.hpp"
#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"

namespace account::loopback {

// How long one client may hold the listener.
inline constexpr std::chrono::milliseconds kClientLimit{3000};
// How often a listener without connections looks for one.
inline constexpr std::chrono::milliseconds kAcceptPoll{50};
// The longest single read: how soon a stop is seen while a client is served.
inline constexpr std::chrono::milliseconds kReadSlice{100};
// How long an answer may take to write.
inline constexpr std::chrono::milliseconds kWriteLimit{3000};
// A request line longer than this is refused.
inline constexpr std::size_t kMaxRequestLine = 2048;
// A head longer than this is refused.
inline constexpr std::size_t kMaxHead = 16384;
// A query value longer than this is refused.
inline constexpr std::size_t kMaxValue = 512;
// The most read of what a client sends after its head, before and after the
// answer; the rest is left unread when the connection is closed.
inline constexpr std::size_t kMaxDrain = 8192;
// How long `get` waits for a read.
inline constexpr std::chrono::milliseconds kGetReadLimit{5000};

// The answer page's texts, in the user's language: the title (and heading),
// the paragraph of an accepted callback, the paragraph of every other request.
struct AnswerPages {
  std::string title;
  std::string done;
  std::string refused;
};

// The text with `"`, `&`, `'`, `<` and `>` written as HTML references.
std::string escape(std::string_view text);

// The answer a request gets.
enum class Verdict : std::uint8_t { Ok, BadRequest, NotFound };

// The whole HTTP answer for a verdict: status line, the fixed headers and the
// page; 200 shows `done`, 400 and 404 `refused`.
std::string answer(Verdict verdict, const AnswerPages& pages);

// What the bytes received so far from one client call for.
struct Judgement {
  enum class Kind : std::uint8_t { ReadOn, Answer };
  Kind kind = Kind::ReadOn;
  Verdict verdict = Verdict::BadRequest;  // Answer only
  std::string code;                       // the oobCode value of an Ok

  bool operator==(const Judgement&) const = default;
};

// Judges a request from its bytes so far against the listener's state: read
// on until the request line and then the head are complete (400 for a
// request line over kMaxRequestLine bytes or a head over kMaxHead), then the
// request line alone decides: 200 only for `GET /?…` of HTTP/1.x whose query
// holds exactly the keys oobCode and state, once each, with plain values
// (A-Z, a-z, 0-9, "-", "_"; 1 to kMaxValue of them, not percent-decoded),
// the state equal to `state` (compared in constant time); 400 for "/" and
// every other malformed request; 404 for any other path.
Judgement judge(std::string_view received, std::string_view state);

// Why `wait` ended without a code.
struct WaitError {
  enum class Kind : std::uint8_t { TimedOut, Stopped, Failed };
  Kind kind = Kind::Failed;
  base::IoError io;  // Failed: the accept error

  std::string text() const;
};

class Loopback {
 public:
  // A listener on 127.0.0.1, port 0 asked for, non-blocking, with a fresh
  // state. `client_limit` bounds how long one client is served.
  static base::Result<Loopback, base::IoError> bind(
      std::chrono::milliseconds client_limit = kClientLimit);

  Loopback(Loopback&&) noexcept = default;
  Loopback& operator=(Loopback&&) noexcept = default;

  std::uint16_t port() const { return port_; }
  // 32 lower-case hexadecimal characters.
  const std::string& state() const { return state_; }
  // What the backend's link must lead to.
  backend::LoopbackTarget target() const { return {port_, state_}; }

  // Serves requests until one carries the state and a code: its oobCode.
  // Ends TimedOut at `deadline`, Stopped once `stop` answers true (asked
  // before the first accept, after every connection and every idle poll, and
  // before every read), Failed on an accept error. Bad requests are answered
  // 400 or 404 and the wait goes on.
  base::Result<std::string, WaitError> wait(std::chrono::steady_clock::time_point deadline,
                                            const std::function<bool()>& stop,
                                            const AnswerPages& pages);

  // Stops listening; the port is free again.
  void close() { fd_.reset(); }

 private:
  Loopback(base::UniqueFd fd, std::uint16_t port, std::string state,
           std::chrono::milliseconds client_limit)
      : fd_(std::move(fd)), port_(port), state_(std::move(state)), client_limit_(client_limit) {}

  // Serves one accepted connection; the code when it carried the callback.
  std::optional<std::string> serve(base::UniqueFd connection,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& stop, const AnswerPages& pages);

  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::string state_;
  std::chrono::milliseconds client_limit_;
};

// A loopback GET's answer: the status line without its line end, and the
// body (de-chunked when the answer says so; invalid UTF-8 replaced).
struct GetAnswer {
  std::string status_line;
  std::string body;
};

// One GET to "http://127.0.0.1:PORT[/path]", read to the end of the stream
// (a read waits at most kGetReadLimit). Any other address fails with "not a
// loopback address", a port that is missing or not 0 to 65535 ("+" allowed
// before it) with "no port", both InvalidInput.
base::Result<GetAnswer, base::IoError> get(std::string_view url);

}  // namespace account::loopback
