#include "desktop/usage.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/io_error.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "desktop/files.hpp"
#include "host_core/calendar.hpp"
#include "usage_analytics/upload.hpp"

#ifndef SIDEWELL_RELEASE_CHANNEL
#define SIDEWELL_RELEASE_CHANNEL 0
#endif

namespace desktop::usage {
namespace {

using usage_analytics::Answer;
using usage_analytics::QueuedEvent;

constexpr std::string_view kOpenedKey = "opened=";

base::Bytes bytes_of(std::string_view text) {
  const auto b = base::as_bytes(text);
  return {b.begin(), b.end()};
}

std::uint32_t one_more(std::uint32_t failures) {
  return failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
}

// The minutes of the back-off after `failures` (at least one) failures.
std::uint64_t retry_minutes(std::uint32_t failures) {
  return backoff_ms(failures, 0) / 60'000;
}

bool starts_with_batch(const usage_analytics::Queue& queue, const std::vector<QueuedEvent>& batch) {
  if (queue.size() < batch.size()) return false;
  return std::equal(batch.begin(), batch.end(), queue.events().begin());
}

}  // namespace

Platform Platform::system(std::function<std::string()> os_name, base::LogSink log) {
  Platform p;
  p.facts = [os_name = std::move(os_name)] { return desktop_facts(os_name()); };
  p.today = [] { return host_core::calendar::UtcCalendar().today().text(); };
  p.random = []() -> std::optional<RandomBytes> {
    RandomBytes bytes{};
    for (;;) {
      const ssize_t n = getrandom(bytes.data(), bytes.size(), 0);
      if (n == static_cast<ssize_t>(bytes.size())) return bytes;
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  };
  p.now = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  p.log = std::move(log);
  return p;
}

usage_analytics::Common desktop_facts(std::string_view os_name) {
  constexpr std::string_view kPrefix = "macOS ";
  if (os_name.starts_with(kPrefix)) os_name.remove_prefix(kPrefix.size());
  return {std::string(kAppVersion), std::string(os_name), true, true, SIDEWELL_RELEASE_CHANNEL != 0};
}

Opening read_opening(std::string_view state_file, std::string_view today) {
  while (!state_file.empty()) {
    const auto nl = state_file.find('\n');
    std::string_view line = state_file.substr(0, nl);
    state_file = nl == std::string_view::npos ? std::string_view() : state_file.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::utf8::trim_white_space(line);
    if (!line.starts_with(kOpenedKey)) continue;
    const auto date = base::utf8::trim_white_space(line.substr(kOpenedKey.size()));
    if (!host_core::calendar::Date::parse(date)) continue;
    return date == today ? Opening::RecordedToday : Opening::NotFirst;
  }
  return Opening::First;
}

std::uint64_t backoff_ms(std::uint32_t failures, std::size_t queued) {
  if (failures == 0) return queued >= kWakeEvents ? 0 : kIntervalMs;
  const std::uint32_t exponent = std::min<std::uint32_t>(failures - 1, 16);
  return std::min(kIntervalMs << exponent, kMaxBackoffMs);
}

std::shared_ptr<Usage> Usage::create(std::optional<usage_analytics::AnalyticsSettings> settings,
                                     bool enabled, Places places, Platform platform) {
  return std::shared_ptr<Usage>(
      new Usage(std::move(settings), enabled, std::move(places), std::move(platform)));
}

Usage::Usage(std::optional<usage_analytics::AnalyticsSettings> settings, bool enabled, Places places,
             Platform platform)
    : settings_(std::move(settings)), places_(std::move(places)), platform_(std::move(platform)) {
  inner_.enabled = enabled;
  if (!settings_) return;
  if (enabled) {
    if (auto text = base::read_file(app_file(kQueueFile), kMaxQueueFileBytes))
      inner_.queue = usage_analytics::Queue::from_lines(*text);
    return;
  }
  Lines later;
  remove_queue_file(later);
  log(later);
  set_installer_switch(false);
}

void Usage::record(const usage_analytics::Event& event) {
  Lines later;
  {
    std::lock_guard lock(mutex_);
    push(event, later);
  }
  log(later);
}

void Usage::on_state(const nlohmann::json& state) {
  Lines later;
  {
    std::lock_guard lock(mutex_);
    const auto now = platform_.now();
    for (const auto& event : inner_.watcher.on_state(state, now)) push(event, later);
  }
  log(later);
}

void Usage::set_enabled(bool enabled) {
  Lines later;
  {
    std::lock_guard lock(mutex_);
    if (inner_.enabled == enabled) return;
    inner_.enabled = enabled;
    if (!enabled) {
      inner_.queue.clear();
      ++inner_.generation;
      remove_queue_file(later);
    }
  }
  log(later);
  platform_.log(fmt::format("usage: sharing anonymous usage data turned {}", enabled ? "on" : "off"));
  set_installer_switch(enabled);
  wake_.notify_all();
}

void Usage::push(const usage_analytics::Event& event, Lines& later) {
  if (!settings_ || !inner_.enabled) return;
  const auto& facts = common();
  const RandomBytes insert_id = platform_.random().value_or(RandomBytes{});
  const auto now = platform_.now();
  inner_.queue.push(usage_analytics::Queue::entry(event, facts, now, insert_id));
  inner_.queue.prune(now);
  save(later);
  if (inner_.queue.size() >= kWakeEvents) wake_.notify_all();
}

void Usage::save(Lines& later) {
  const auto path = app_file(kQueueFile);
  const auto text = inner_.queue.to_lines();
  if (auto written = write(path, text, later); !written)
    later.push_back(fmt::format("usage: cannot write {}: {}", path.string(), written.error().text));
}

base::Result<void, base::IoError> Usage::write(const std::filesystem::path& path, std::string_view contents,
                                               Lines& later) const {
  return files::write_replacing(path, base::as_bytes(contents), [&later](std::string_view text) {
    later.push_back(fmt::format("usage: {}", text));
  });
}

void Usage::remove_queue_file(Lines& later) {
  const auto path = app_file(kQueueFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    later.push_back(fmt::format("usage: cannot remove {}: {}", path.string(),
                                base::IoError::last_os_error().text));
}

void Usage::set_installer_switch(bool on) {
  if (!places_.installer_folder) return;
  const auto marker = *places_.installer_folder / kInstallerMarker;
  const auto failed = [&](std::string_view verb, std::string_view why) {
    platform_.log(fmt::format("usage: cannot {} {} ({}); the setting is kept for this user only", verb,
                              marker.string(), why));
  };
  if (on) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
      failed("remove", base::IoError::last_os_error().text);
    return;
  }
  Lines later;
  if (auto written = write(marker, "off\n", later); !written) failed("create", written.error().text);
  log(later);
}

const usage_analytics::Common& Usage::common() {
  std::call_once(common_once_, [&] { common_ = platform_.facts(); });
  return common_;
}

void Usage::prime() { (void)common(); }

void Usage::opened() {
  if (!settings_) return;
  {
    std::lock_guard lock(mutex_);
    if (!inner_.enabled) return;
  }
  const auto path = app_file(kStateFile);
  const std::string text = base::read_file(path, kMaxSmallFileBytes).value_or("");
  const std::string today = platform_.today();
  const Opening opening = read_opening(text, today);
  if (opening == Opening::RecordedToday) return;
  record(usage_analytics::AppOpened{opening == Opening::First});
  const std::string contents = fmt::format("{}{}\n", kOpenedKey, today);
  Lines later;
  if (auto written = write(path, contents, later); !written)
    later.push_back(fmt::format("usage: cannot write {}: {}", path.string(), written.error().text));
  log(later);
}

bool Usage::due(std::uint64_t now_ms) const {
  if (!settings_ || inner_.queue.empty() || !inner_.enabled) return false;
  if (!inner_.last_attempt_ms) return true;
  const auto last = *inner_.last_attempt_ms;
  return now_ms < last || now_ms - last >= backoff_ms(inner_.failures, inner_.queue.size());
}

std::uint64_t Usage::wait_ms(std::uint64_t now_ms) const {
  std::uint64_t wait = 0;
  if (!inner_.last_attempt_ms) {
    wait = inner_.queue.empty() ? kIntervalMs : 0;
  } else {
    const auto last = *inner_.last_attempt_ms;
    const auto backoff = backoff_ms(inner_.failures, inner_.queue.size());
    const auto passed = now_ms < last ? backoff : now_ms - last;
    wait = passed >= backoff ? 0 : backoff - passed;
  }
  return std::clamp(wait, kMinWaitMs, kIntervalMs);
}

void Usage::run(::account::http::Http& http) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = platform_.now();
    if (due(now)) {
      lock.unlock();
      send_due(http);
      lock.lock();
      continue;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(wait_ms(now)));
  }
}

void Usage::send_due(::account::http::Http& http) {
  if (!settings_) return;
  for (std::size_t posted = 0; posted < kBatchesPerPass;) {
    std::vector<QueuedEvent> batch;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      const auto now = platform_.now();
      inner_.queue.prune(now);
      if (!inner_.enabled || inner_.queue.empty()) return;
      if (posted == 0 && inner_.last_attempt_ms && now >= *inner_.last_attempt_ms &&
          now - *inner_.last_attempt_ms < backoff_ms(inner_.failures, inner_.queue.size()))
        return;
      batch = inner_.queue.batch(kBatchEvents);
      generation = inner_.generation;
    }

    const auto id = usage_id();
    if (!id) {
      std::lock_guard lock(mutex_);
      inner_.last_attempt_ms = platform_.now();
      inner_.failures = one_more(inner_.failures);
      return;
    }
    {
      // Sharing may have gone off since the batch was copied (the identifier
      // step runs unlocked): then it must not leave the computer.
      std::lock_guard lock(mutex_);
      if (!inner_.enabled || inner_.generation != generation) return;
    }
    const ::account::http::Request request{
        usage_analytics::track_url(settings_->region), "application/x-www-form-urlencoded", {},
        bytes_of(usage_analytics::form_body(batch, settings_->token, id->text()))};
    const auto result = http.post(request);
    ++posted;

    Answer outcome;
    std::string reason;
    if (result) {
      outcome = usage_analytics::answer(result->status, result->body);
      reason = fmt::format("HTTP {}", result->status);
    } else {
      reason = result.error().debug();
    }

    Lines later;
    std::uint32_t failures = 0;
    {
      std::lock_guard lock(mutex_);
      inner_.last_attempt_ms = platform_.now();
      if (outcome.outcome == Answer::Outcome::SendAgain) {
        inner_.failures = one_more(inner_.failures);
      } else {
        inner_.failures = 0;
        // Only the events actually sent leave: sharing may have gone off, or
        // the queue changed, while the request ran unlocked.
        if (generation == inner_.generation && starts_with_batch(inner_.queue, batch)) {
          inner_.queue.confirm_sent(batch.size());
          save(later);
        }
      }
      failures = inner_.failures;
    }
    log(later);

    switch (outcome.outcome) {
      case Answer::Outcome::Accepted:
        continue;
      case Answer::Outcome::Refused:
        platform_.log(fmt::format("usage: {} events dropped: {}", batch.size(), outcome.message));
        return;
      case Answer::Outcome::SendAgain:
        platform_.log(fmt::format("usage: {} events not sent ({}); next try in {} min", batch.size(),
                                  reason, retry_minutes(failures)));
        return;
    }
  }
}

std::optional<usage_analytics::UsageId> Usage::usage_id() {
  const auto read = [](const std::filesystem::path& path) -> std::optional<usage_analytics::UsageId> {
    auto text = base::read_file(path, kMaxSmallFileBytes);
    if (!text) return std::nullopt;
    return usage_analytics::UsageId::parse(*text);
  };
  if (places_.installer_folder) {
    if (auto id = read(*places_.installer_folder / kIdFile)) return id;
  }
  const auto path = app_file(kIdFile);
  if (auto id = read(path)) return id;
  const auto bytes = platform_.random();
  if (!bytes) return std::nullopt;
  auto id = usage_analytics::UsageId::from_random_bytes(*bytes);
  Lines later;
  auto written = write(path, id.text(), later);
  if (!written) later.push_back(fmt::format("usage: cannot write {}: {}", path.string(), written.error().text));
  log(later);
  if (!written) return std::nullopt;
  return id;
}

void Usage::log(const Lines& lines) const {
  for (const auto& line : lines) platform_.log(line);
}

bool Usage::enabled() const {
  std::lock_guard lock(mutex_);
  return inner_.enabled;
}

std::vector<QueuedEvent> Usage::queued() const {
  std::lock_guard lock(mutex_);
  return inner_.queue.batch(inner_.queue.size());
}

std::uint32_t Usage::failures() const {
  std::lock_guard lock(mutex_);
  return inner_.failures;
}

std::optional<std::chrono::milliseconds> Usage::next_wait() const {
  std::lock_guard lock(mutex_);
  const auto now = platform_.now();
  if (due(now)) return std::nullopt;
  return std::chrono::milliseconds(wait_ms(now));
}

void start_sender(std::shared_ptr<Usage> usage, std::unique_ptr<::account::http::Http> http) {
  if (!usage->configured()) {
    usage->platform_.log("usage: not configured in this build: nothing is sent");
    return;
  }
  const auto log = usage->platform_.log;
  try {
    std::thread([usage = std::move(usage), http = std::move(http)] {
      base::set_thread_name("usage");
      usage->prime();
      usage->opened();
      usage->run(*http);
    }).detach();
  } catch (const std::system_error& e) {
    log(fmt::format("usage: cannot start its thread: {}", e.code().message()));
  }
}

}  // namespace desktop::usage
