#include "macos_host/report.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "macos_host/detail/siphash.hpp"

namespace macos_host::report {

namespace {

namespace fs = std::filesystem;
using host_core::report::Json;

base::IoError io_error(const std::error_code& ec, std::string_view what) {
  base::IoError e = base::IoError::from_errno(ec.value());
  e.text = fmt::format("{}: {}", what, ec.message());
  return e;
}

struct ThreadKeys {
  std::uint64_t k0 = base::random_u64();
  std::uint64_t k1 = base::random_u64();

  // The pair as it stands; the next use sees the first key one higher.
  std::pair<std::uint64_t, std::uint64_t> take() { return {k0++, k1}; }
};

ThreadKeys& thread_keys() {
  thread_local ThreadKeys keys;
  return keys;
}

std::atomic<std::uint64_t> session_counter{0};

}  // namespace

std::string file_name(std::uint32_t session_id) { return fmt::format("host-{}.json", session_id); }

Json to_json(const ReportValues& v, const host_core::session::SessionReport& report) {
  auto text = [](const std::string& s) { return base::utf8::to_valid(s); };
  Json o = Json::object();
  o["role"] = kRole;
  o["transport"] = text(v.transport);
  o["source"] = text(v.source);
  o["monitor"] = v.monitor;
  o["display_id"] = v.display_id;
  o["encoder"] = text(v.encoder);
  o["codec"] = text(v.codec);
  o["width"] = v.width;
  o["height"] = v.height;
  o["frame_rate_millihertz"] = v.frame_rate_millihertz;
  o["bitrate_kbps"] = v.bitrate_kbps;
  o["min_bitrate_kbps"] = v.min_bitrate_kbps;
  o["forced_keyframes_missed"] = v.forced_keyframes_missed;
  o["frames_dropped_by_encoder"] = v.frames_dropped_by_encoder;
  o["encoded_frames_discarded"] = v.encoded_frames_discarded;
  o["frames_replaced_before_encoding"] = v.frames_replaced_before_encoding;
  const Json core = host_core::report::to_json(report);
  for (auto it = core.begin(); it != core.end(); ++it) o[it.key()] = *it;
  return o;
}

base::Result<fs::path, base::IoError> write_report(const fs::path& metrics_dir, const ReportValues& values,
                                                   const host_core::session::SessionReport& report,
                                                   const base::FolderNotFlushed& not_flushed) {
  std::error_code ec;
  // Made with 0777, so the umask alone decides who may read the reports.
  fs::create_directories(metrics_dir, ec);
  if (ec) return base::Err{io_error(ec, fmt::format("cannot create {}", metrics_dir.string()))};

  const fs::path path = metrics_dir / file_name(report.session_id);
  std::string text;
  try {
    text = host_core::report::pretty(to_json(values, report));
  } catch (const nlohmann::json::exception& e) {
    return base::Err{base::IoError(base::IoKind::Other, e.what())};
  }

  if (auto written = base::write_replacing(path, base::as_bytes(text), not_flushed); !written.ok()) {
    base::IoError e = std::move(written).error();
    e.text = fmt::format("cannot write {}: {}", path.string(), e.text);
    return base::Err{std::move(e)};
  }
  return path;
}

namespace detail {

std::array<std::uint8_t, 28> session_id_input(std::uint64_t unix_nanos, std::uint64_t counter, std::uint32_t pid) {
  std::array<std::uint8_t, 28> in{};
  // The time is a 128-bit number; its upper half stays 0 for centuries.
  for (int i = 0; i < 8; ++i) in[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_nanos >> (8 * i));
  for (int i = 0; i < 8; ++i) in[static_cast<std::size_t>(16 + i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  for (int i = 0; i < 4; ++i) in[static_cast<std::size_t>(24 + i)] = static_cast<std::uint8_t>(pid >> (8 * i));
  return in;
}

std::uint32_t session_id_from(std::uint64_t k0, std::uint64_t k1, base::ByteSpan input) {
  return static_cast<std::uint32_t>(macos_host::detail::siphash_1_3(k0, k1, input));
}

}  // namespace detail

std::uint32_t new_session_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t counter = session_counter.fetch_add(1);
  const auto input = detail::session_id_input(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, counter,
                                              static_cast<std::uint32_t>(::getpid()));
  const auto [k0, k1] = thread_keys().take();
  return detail::session_id_from(k0, k1, input);
}

}  // namespace macos_host::report
