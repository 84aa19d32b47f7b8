#include "desktop/crash/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "desktop/files.hpp"

namespace desktop::crash::transport {
namespace {

using std::chrono::milliseconds;

// How long a wait sleeps before it looks at the state again, woken or not.
constexpr milliseconds kRecheck{1'000};

// An unsigned decimal number, perhaps after one "+".
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The first two pieces of the text between white space.
std::pair<std::string_view, std::string_view> first_two_pieces(std::string_view text) {
  std::string_view pieces[2];
  std::size_t found = 0;
  std::size_t start = std::string_view::npos;
  base::utf8::Cursor cursor(text);
  while (found < 2) {
    const auto cp = cursor.next();
    const bool space = cp && base::utf8::is_white_space(cp->value);
    if (cp && !space) {
      if (start == std::string_view::npos) start = cp->offset;
      continue;
    }
    if (start != std::string_view::npos) {
      const std::size_t end = cp ? cp->offset : text.size();
      pieces[found++] = text.substr(start, end - start);
      start = std::string_view::npos;
    }
    if (!cp) break;
  }
  return {pieces[0], pieces[1]};
}

}  // namespace

std::uint64_t day_number(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) / 86'400;
}

std::uint64_t posts_today(std::string_view file_text, std::uint64_t today) {
  if (!base::utf8::is_valid(file_text)) return 0;
  const auto [day_text, count_text] = first_two_pieces(file_text);
  const auto day = parse_count(day_text);
  const auto count = parse_count(count_text);
  if (!day || !count || *day != today) return 0;
  return *count;
}

DailyLimit DailyLimit::system(std::filesystem::path path) {
  return {std::move(path), [] { return day_number(std::chrono::system_clock::now()); }};
}

PostGuard::~PostGuard() {
  if (shared_ == nullptr) return;
  std::lock_guard lock(shared_->mutex);
  auto& s = shared_->state;
  s.busy = false;
  s.stopped = true;
  s.queue.clear();
  shared_->changed.notify_all();
}

Worker::Worker(DailyLimit limit, std::shared_ptr<Shared> shared, const sentry::Dsn& dsn, std::string user_agent,
               std::unique_ptr<::account::http::Http> http, base::LogSink log)
    : limit_(std::move(limit)),
      shared_(std::move(shared)),
      url_(dsn.envelope_url()),
      dsn_(dsn),
      user_agent_(std::move(user_agent)),
      http_(std::move(http)),
      log_(std::move(log)) {}

void Worker::run() {
  for (;;) {
    std::string envelope;
    {
      std::unique_lock lock(shared_->mutex);
      auto& s = shared_->state;
      while (!s.stopped && s.queue.empty()) shared_->changed.wait_for(lock, kRecheck);
      if (s.stopped) return;
      envelope = std::move(s.queue.front());
      s.queue.pop_front();
      s.busy = true;
    }
    handle(std::move(envelope));
  }
}

void Worker::record(const std::function<void(State&)>& outcome) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.busy = false;
  outcome(shared_->state);
  shared_->changed.notify_all();
}

void Worker::handle(std::string envelope) {
  PostGuard guard(*shared_);

  // Counted before the post, so the count is of attempts, whatever came of them.
  const std::uint64_t today = limit_.today();
  const std::uint64_t count =
      posts_today(base::read_file(limit_.path, kMaxDayCountFileBytes).value_or(""), today);
  if (count >= kMaxPostsPerDay) {
    if (!limit_logged_) {
      limit_logged_ = true;
      log_(fmt::format("crash reporting: today's {} reports were sent; none more is sent today", kMaxPostsPerDay));
    }
    guard.disarm();
    record([](State&) {});
    return;
  }
  // A failed write leaves the count where it was; the report goes all the same.
  (void)files::write_replacing(limit_.path, base::as_bytes(fmt::format("{} {}\n", today, count + 1)),
                               [&](std::string_view text) { log_(fmt::format("crash reporting: {}", text)); });

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const ::account::http::Request request{url_,
                                       std::string(sentry::kEnvelopeContentType),
                                       {{"X-Sentry-Auth", dsn_.auth_header(user_agent_, now.count())}},
                                       base::Bytes(envelope.begin(), envelope.end())};
  const auto answer = http_->post(request);

  bool refused = false;
  if (!answer) {
    log_(fmt::format("crash reporting: a report was not sent (no answer: {})", answer.error().message()));
  } else if (answer->status >= 200 && answer->status <= 299) {
    log_("crash reporting: a report was sent");
  } else if (answer->status == 429) {
    refused = true;
    log_("crash reporting: Sentry refused reports for now (HTTP 429); none more is sent until the app starts "
         "again");
  } else {
    log_(fmt::format("crash reporting: a report was not sent (HTTP {})", answer->status));
  }
  guard.disarm();
  record([refused](State& s) {
    if (!refused) return;
    s.refused = true;
    s.queue.clear();
  });
}

std::optional<std::string> start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return e.code().message();
  }
}

std::shared_ptr<HttpTransport> HttpTransport::start(const sentry::Dsn& dsn, std::string user_agent,
                                                    std::unique_ptr<::account::http::Http> http, base::LogSink log,
                                                    DailyLimit limit, const StartThread& start_thread) {
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<HttpTransport> transport(new HttpTransport(shared));
  auto worker = std::make_shared<Worker>(std::move(limit), shared, dsn, std::move(user_agent), std::move(http), log);
  const auto failed = start_thread([worker, shared] {
    base::set_thread_name(kThreadName);
    try {
      worker->run();
    } catch (...) {
      // Nothing leaves the thread; a post in flight was stopped by its
      // guard, and a failure anywhere else stops the transport here.
      std::lock_guard lock(shared->mutex);
      shared->state.stopped = true;
      shared->state.queue.clear();
      shared->changed.notify_all();
    }
  });
  if (failed) {
    log(fmt::format("crash reporting: cannot start its thread: {}", *failed));
    std::lock_guard lock(shared->mutex);
    shared->state.stopped = true;
  }
  return transport;
}

void HttpTransport::send_envelope(sentry::Envelope envelope) {
  if (!envelope.holds_event()) return;
  std::string bytes = sentry::write_envelope(envelope, std::chrono::system_clock::now());
  std::lock_guard lock(shared_->mutex);
  auto& s = shared_->state;
  if (s.stopped || s.refused || s.accepted >= kMaxEnvelopes) return;
  ++s.accepted;
  s.queue.push_back(std::move(bytes));
  shared_->changed.notify_all();
}

bool HttpTransport::flush(milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(shared_->mutex);
  const auto& s = shared_->state;
  for (;;) {
    if (s.queue.empty() && !s.busy) return true;
    if (s.stopped && !s.busy) return false;
    const auto waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (waited >= timeout) return false;
    shared_->changed.wait_for(lock, std::min(timeout - waited, kRecheck));
  }
}

bool HttpTransport::shutdown(milliseconds timeout) {
  const bool flushed = flush(timeout);
  stop();
  return flushed;
}

void HttpTransport::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->state.stopped = true;
  shared_->state.queue.clear();
  shared_->changed.notify_all();
}

}  // namespace desktop::crash::transport
