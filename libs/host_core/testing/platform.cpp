#include "host_core/testing/platform.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file.hpp"
#include "host_core/pairing_commands.hpp"
#include "host_core/report.hpp"

namespace host_core::testing {

// ---- key store ----

std::optional<base::SecretBytes> KeychainItem::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

void KeychainItem::store(base::ByteSpan image) {
  std::lock_guard lock(mutex_);
  stored_ = base::SecretBytes(image.begin(), image.end());
}

base::Result<std::optional<base::SecretBytes>, std::string> MemoryKeychain::load() { return item_->stored(); }

base::Result<void, std::string> MemoryKeychain::save(base::ByteSpan image) {
  item_->store(image);
  return base::ok;
}

base::Result<std::string, std::string> MemoryKeychain::set_aside() {
  return base::Err{std::string("this store cannot keep unreadable keys aside")};
}

base::Result<std::shared_ptr<pairing::HostSecurity>, std::string> open_host_security(
    pairing::HostLabel label, std::shared_ptr<KeychainItem> item, const base::LogSink& log) {
  auto keyring = pairing_commands::open_keyring(
      [item] { return std::make_unique<MemoryKeychain>(item); }, "memory (this process only)",
      /*keep_unreadable=*/false, log);
  if (!keyring.ok()) return base::Err{std::move(keyring).error()};
  pairing::GateSettings gate;
  gate.lifetime = std::chrono::seconds(300);
  gate.lockout = std::chrono::seconds(60);
  gate.auto_open = true;
  gate.cable_pairing = true;
  gate.attempts_per_code = 3;
  gate.max_failures = 9;
  return std::make_shared<pairing::HostSecurity>(
      std::move(label), std::shared_ptr<transport::secure::store::Keyring>(std::move(*keyring)), gate);
}

// ---- capture ----

PatternCapturer::PatternCapturer(std::uint32_t width, std::uint32_t height, transport::clock::MonotonicClock clock,
                                 std::optional<test_pointer::TestPointer> pointer)
    : pattern_(width, height), clock_(std::move(clock)), pointer_(std::move(pointer)) {}

base::Result<std::optional<pipeline::Captured<Picture>>, pipeline::PipelineError> PatternCapturer::capture(
    std::chrono::microseconds /*timeout*/) {
  pattern_.advance();
  if (pointer_) {
    const auto [x, y] = test_pointer::circle_position(clock_.now_us(), pattern_.width(), pattern_.height());
    pattern_.draw_pointer(*pointer_->image(), x, y);
  }
  const auto pixels = pattern_.pixels();
  current_ = Picture{std::make_shared<const base::Bytes>(pixels.begin(), pixels.end()), pattern_.width(),
                     pattern_.height(), pattern_.frame()};
  // A rendered picture was never presented by a screen: no presentation time.
  return std::optional(pipeline::Captured<Picture>{std::nullopt, *current_, clock_.now_us()});
}

base::Result<std::optional<pipeline::Captured<Picture>>, pipeline::PipelineError>
PatternCapturer::capture_current() {
  if (!current_) return std::optional<pipeline::Captured<Picture>>();
  return std::optional(pipeline::Captured<Picture>{std::nullopt, *current_, clock_.now_us()});
}

// ---- encoding ----

namespace {
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kNalIdr = 0x65;     // nal_ref_idc 3, type 5
constexpr std::uint8_t kNalNonIdr = 0x41;  // nal_ref_idc 2, type 1
}  // namespace

PassThroughEncoder::PassThroughEncoder(std::uint32_t frame_rate_millihertz, std::optional<std::size_t> frame_bytes)
    : frame_rate_millihertz_(std::max<std::uint32_t>(frame_rate_millihertz, 1)), fixed_bytes_(frame_bytes) {}

std::size_t PassThroughEncoder::frame_bytes() const {
  if (fixed_bytes_) return std::max(*fixed_bytes_, kMinFrameBytes);
  // kbit/s x 1000 / 8 bytes per second, spread over the frames of a second.
  const std::uint64_t per_second = std::uint64_t{bitrate_kbps()} * 125;
  const std::uint64_t bytes = per_second * 1000 / frame_rate_millihertz_;
  return std::max<std::size_t>(static_cast<std::size_t>(bytes), kMinFrameBytes);
}

base::Result<void, pipeline::PipelineError> PassThroughEncoder::submit(const Picture& picture,
                                                                       std::uint64_t capture_us,
                                                                       bool force_keyframe) {
  if (!picture.bgra || picture.bgra->empty()) return base::Err{pipeline::PipelineError::encoder("empty picture")};
  const std::size_t size = frame_bytes();
  base::Bytes unit;
  unit.reserve(size);
  unit.insert(unit.end(), std::begin(kStartCode), std::end(kStartCode));
  unit.push_back(force_keyframe ? kNalIdr : kNalNonIdr);
  const base::Bytes& pixels = *picture.bgra;
  while (unit.size() < size) {
    const std::size_t n = std::min(size - unit.size(), pixels.size());
    unit.insert(unit.end(), pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    out_.push_back(pipeline::EncodedFrame{std::move(unit), capture_us, force_keyframe});
  }
  ready_.notify_one();
  return base::ok;
}

base::Result<std::optional<pipeline::EncodedFrame>, pipeline::PipelineError> PassThroughEncoder::poll_output(
    std::chrono::microseconds timeout) {
  std::unique_lock lock(mutex_);
  // The pipeline paces itself by this wait, as it does on a hardware encoder.
  ready_.wait_for(lock, timeout, [this] { return !out_.empty(); });
  if (out_.empty()) return std::optional<pipeline::EncodedFrame>();
  pipeline::EncodedFrame frame = std::move(out_.front());
  out_.pop_front();
  return std::optional(std::move(frame));
}

base::Result<void, pipeline::PipelineError> PassThroughEncoder::set_bitrate(std::uint32_t kbps) {
  kbps_.store(kbps, std::memory_order_relaxed);
  return base::ok;
}

std::size_t PassThroughEncoder::frames_in_flight() const {
  std::lock_guard lock(mutex_);
  return out_.size();
}

// ---- keep-awake ----

base::Result<void, std::string> NoSleepAssertion::acquire() {
  ++acquired_;
  return base::ok;
}

void NoSleepAssertion::release() { ++released_; }

// ---- report ----

std::string report_file_name(std::uint32_t session_id) { return fmt::format("host-{}.json", session_id); }

base::Result<std::filesystem::path, std::string> write_report(const std::filesystem::path& folder,
                                                              const PlatformKeys& keys,
                                                              const session::SessionReport& report) {
  report::Json json = report::Json::object();
  json["role"] = keys.role;
  json["transport"] = keys.transport;
  json["source"] = keys.source;
  json["monitor"] = keys.monitor ? report::Json(*keys.monitor) : report::Json(nullptr);
  json["display_id"] = keys.display_id ? report::Json(*keys.display_id) : report::Json(nullptr);
  json["encoder"] = keys.encoder;
  json["codec"] = keys.codec;
  json["width"] = keys.width;
  json["height"] = keys.height;
  json["frame_rate_millihertz"] = keys.frame_rate_millihertz;
  json["bitrate_kbps"] = keys.bitrate_kbps;
  json["min_bitrate_kbps"] = keys.min_bitrate_kbps;
  json["forced_keyframes_missed"] = keys.forced_keyframes_missed;
  json["frames_dropped_by_encoder"] = keys.frames_dropped_by_encoder;
  json["encoded_frames_discarded"] = keys.encoded_frames_discarded;
  json["frames_replaced_before_encoding"] = keys.frames_replaced_before_encoding;
  const report::Json core = report::to_json(report);
  for (auto it = core.begin(); it != core.end(); ++it) json[it.key()] = *it;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Err{fmt::format("cannot create {}: {}", folder.string(), ec.message())};
  const std::filesystem::path path = folder / report_file_name(report.session_id);
  const std::string text = report::pretty(json) + '\n';
  if (auto written = base::write_replacing(path, base::as_bytes(text), {}); !written.ok())
    return base::Err{fmt::format("cannot write {}: {}", path.string(), written.error().text)};
  return path;
}

}  // namespace host_core::testing
