#pragma once
// The per-session report file: one pretty-printed JSON object in the metrics
// folder, "host-{session id}.json", holding this platform's facts of the
// session (how the device was linked, what was captured and encoded, the
// configured bitrates, the encoder's and the capturer's counts) followed by
// the streaming core's session report, flattened into the same object.
//
// The file appears whole or not at all: it is written by replacement
// (base::write_replacing, the temporary "host-{id}.json.new" beside it), so
// a reader of the folder never sees half a report. Sessions write their own
// files from their own threads at the same time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "host_core/report.hpp"
#include "host_core/session.hpp"

namespace macos_host::report {

// The first key of every report.
inline constexpr std::string_view kRole = "host";

// This platform's facts of one session, written in this order after "role".
struct ReportValues {
  std::string transport;  // "network", "stream" or "usb"
  std::string source;     // "monitor" or "test-pattern"
  // Position of the streamed display in the listing; 0 when it is not
  // listed, and for the test pattern.
  std::uint64_t monitor = 0;
  std::uint32_t display_id = 0;  // 0 for the test pattern
  std::string encoder;           // the encoder's description
  std::string codec;             // "h264", "hevc" or "av1"
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t frame_rate_millihertz = 0;
  std::uint32_t bitrate_kbps = 0;      // the configured highest
  std::uint32_t min_bitrate_kbps = 0;  // the configured lowest
  std::uint64_t forced_keyframes_missed = 0;
  std::uint64_t frames_dropped_by_encoder = 0;
  std::uint64_t encoded_frames_discarded = 0;
  std::uint64_t frames_replaced_before_encoding = 0;  // 0 for the test pattern
};

// "host-{id}.json", the id in decimal.
std::string file_name(std::uint32_t session_id);

// The report as one object: "role", the values, then the core's keys.
host_core::report::Json to_json(const ReportValues& values, const host_core::session::SessionReport& report);

// Writes the report into `metrics_dir`, making it and its missing parents
// (0777 before the umask; an existing folder is fine); gives the file's path.
// On any failure nothing new is left in the folder: the earlier file of the
// same id, if any, stays as it was. A folder that could not be flushed once
// the report is in place is told to `not_flushed`.
base::Result<std::filesystem::path, base::IoError> write_report(const std::filesystem::path& metrics_dir,
                                                                const ReportValues& values,
                                                                const host_core::session::SessionReport& report,
                                                                const base::FolderNotFlushed& not_flushed);

// A new session id: the low 32 bits of SipHash-1-3, under the calling
// thread's keys, of the wall-clock time, a process-wide counter and the
// process id. Never fails; two ids made one after the other on a thread hash
// different inputs under different keys.
std::uint32_t new_session_id();

namespace detail {

// The 28 hashed bytes, little-endian: the time since the Unix epoch in
// nanoseconds (16 bytes), the counter (8), the process id (4).
std::array<std::uint8_t, 28> session_id_input(std::uint64_t unix_nanos, std::uint64_t counter, std::uint32_t pid);

std::uint32_t session_id_from(std::uint64_t k0, std::uint64_t k1, base::ByteSpan input);

}  // namespace detail

}  // namespace macos_host::report
