#pragma once
// A platform for the streaming core that runs anywhere: the pieces a real
// platform layer supplies (keychain, capturer, encoder, keep-awake assertion,
// report writer), built from the core's own test sources. With the session
// host of test_host.hpp they make a whole host that serves the test pattern,
// for end-to-end tests, benchmarks and the sidewell-test-host program.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "host_core/pairing.hpp"
#include "host_core/pipeline.hpp"
#include "host_core/power.hpp"
#include "host_core/session.hpp"
#include "host_core/test_pattern.hpp"
#include "host_core/test_pointer.hpp"
#include "transport/clock.hpp"
#include "transport/secure/store.hpp"

namespace host_core::testing {

// ---- key store ----

// The one item of an in-memory keychain: what is stored, shared by every
// vault handle over it. Safe to use from any thread.
class KeychainItem {
 public:
  std::optional<base::SecretBytes> stored() const;
  void store(base::ByteSpan image);

 private:
  mutable std::mutex mutex_;
  std::optional<base::SecretBytes> stored_;  // guarded by mutex_
};

// A vault over a KeychainItem that behaves as the keychain does: nothing
// stored reads as none, a save replaces the item, and unreadable keys cannot
// be kept aside.
class MemoryKeychain final : public transport::secure::store::SecretVault {
 public:
  explicit MemoryKeychain(std::shared_ptr<KeychainItem> item) : item_(std::move(item)) {}

  base::Result<std::optional<base::SecretBytes>, std::string> load() override;
  base::Result<void, std::string> save(base::ByteSpan image) override;
  // Always fails: "this store cannot keep unreadable keys aside".
  base::Result<std::string, std::string> set_aside() override;

 private:
  std::shared_ptr<KeychainItem> item_;
};

// The host's security state over the keychain item, with the gate settings a
// desktop host uses (codes live 300 s, 3 attempts each, a 60 s lockout after
// 9 failures, codes open by themselves, a trusted cable pairs without one).
base::Result<std::shared_ptr<pairing::HostSecurity>, std::string> open_host_security(
    pairing::HostLabel label, std::shared_ptr<KeychainItem> item, const base::LogSink& log);

// ---- capture ----

// One captured picture: BGRA pixels, rows top to bottom, no padding.
struct Picture {
  std::shared_ptr<const base::Bytes> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t number = 0;  // the pattern's frame number
};

// Hands out a new test-pattern frame at once on every capture. Without
// pointer forwarding it draws the test pointer into each frame where the
// circle rule puts it now. Belongs to the pipeline thread.
class PatternCapturer final : public pipeline::Capturer<Picture> {
 public:
  PatternCapturer(std::uint32_t width, std::uint32_t height, transport::clock::MonotonicClock clock,
                  std::optional<test_pointer::TestPointer> pointer = std::nullopt);

  base::Result<std::optional<pipeline::Captured<Picture>>, pipeline::PipelineError> capture(
      std::chrono::microseconds timeout) override;
  base::Result<std::optional<pipeline::Captured<Picture>>, pipeline::PipelineError> capture_current() override;
  base::Result<void, pipeline::PipelineError> reinitialize() override { return base::ok; }

  std::uint32_t width() const { return pattern_.width(); }
  std::uint32_t height() const { return pattern_.height(); }

 private:
  test_pattern::TestPattern pattern_;
  transport::clock::MonotonicClock clock_;
  std::optional<test_pointer::TestPointer> pointer_;
  std::optional<Picture> current_;
};

// ---- encoding ----

// A deterministic stand-in for a hardware encoder: each picture comes out at
// once as one access unit, a start code and a one-byte H.264 NAL header (IDR
// or not) followed by the picture's leading bytes. Its size is fixed, or
// follows the target bitrate at the stream's frame rate, as an encoder
// holding its rate would. Keyframes only where forced.
//
// The pipeline thread calls every operation; the lock keeps frames_in_flight
// safe for any other reader.
class PassThroughEncoder final : public pipeline::Encoder<Picture> {
 public:
  static constexpr std::size_t kMinFrameBytes = 64;

  // `frame_bytes` none: the size follows the bitrate.
  PassThroughEncoder(std::uint32_t frame_rate_millihertz, std::optional<std::size_t> frame_bytes);

  base::Result<void, pipeline::PipelineError> submit(const Picture& picture, std::uint64_t capture_us,
                                                     bool force_keyframe) override;
  base::Result<std::optional<pipeline::EncodedFrame>, pipeline::PipelineError> poll_output(
      std::chrono::microseconds timeout) override;
  base::Result<void, pipeline::PipelineError> set_bitrate(std::uint32_t kbps) override;
  std::size_t frames_in_flight() const override;

  // The bitrate last applied, kbit/s; 0 before the first.
  std::uint32_t bitrate_kbps() const { return kbps_.load(std::memory_order_relaxed); }
  std::size_t frame_bytes() const;

 private:
  const std::uint32_t frame_rate_millihertz_;
  const std::optional<std::size_t> fixed_bytes_;
  std::atomic<std::uint32_t> kbps_{0};
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<pipeline::EncodedFrame> out_;  // guarded by mutex_
};

// ---- keep-awake ----

// Nothing to keep awake here: acquire always succeeds. Counts its calls.
class NoSleepAssertion final : public power::PowerAssertion {
 public:
  base::Result<void, std::string> acquire() override;
  void release() override;

  int acquired() const { return acquired_.load(); }
  int released() const { return released_.load(); }

 private:
  std::atomic<int> acquired_{0};
  std::atomic<int> released_{0};
};

// ---- report ----

// The platform's own keys, written before the session report's.
struct PlatformKeys {
  std::string role = "host";
  std::string transport;  // the origin word: "network", "stream", "usb"
  std::string source = "test_pattern";
  std::optional<std::string> monitor;      // none: no monitor is captured
  std::optional<std::uint32_t> display_id; // none: no display is captured
  std::string encoder = "pass-through";
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate_millihertz = 0;
  std::uint32_t bitrate_kbps = 0;  // the last bitrate applied to the encoder
  std::uint32_t min_bitrate_kbps = 0;
  std::uint64_t forced_keyframes_missed = 0;
  std::uint64_t frames_dropped_by_encoder = 0;
  std::uint64_t encoded_frames_discarded = 0;
  std::uint64_t frames_replaced_before_encoding = 0;
};

// The report's file name in the metrics folder: "host-{session id}.json".
std::string report_file_name(std::uint32_t session_id);

// Writes the platform's keys and then the report's into one pretty-printed
// JSON object, creating the folder when needed. The file appears whole
// (written aside, then renamed), so a reader never sees half a report.
base::Result<std::filesystem::path, std::string> write_report(const std::filesystem::path& folder,
                                                              const PlatformKeys& keys,
                                                              const session::SessionReport& report);

}  // namespace host_core::testing
