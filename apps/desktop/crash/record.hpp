#pragma once
// The pending crash record "crash-pending.bin": what the native crash handler
// learns about a crash, written into a file of fixed size while the process
// dies, read back and reported at the next switch-on of crash reporting.
//
// Layout (4,616 bytes, numbers little-endian, unused bytes zero):
//
//   offset  size  field
//        0     8  magic "KIVOCRS1"
//        8    32  version, UTF-8, NUL-padded
//       40     8  time: seconds since 1970 UTC (0 before 1970)
//       48     1  os: 1 Windows, 2 macOS
//       49     1  arch: 1 x86_64, 2 arm64
//       50     2  reserved
//       52     4  signal
//       56     8  fault address (0 without one)
//       64     4  frame count, 1..64
//       68     4  module count, 0..24
//       72   512  64 frames: the crash address, then return addresses outwards
//      584  4032  24 module slots of 168 bytes:
//                   0 address, 8 size, 16 uuid (16), 32 extra,
//                   40 name (64, NUL-padded), 104 debug name (64)
//
// The writer side (`ModuleInfo`, `RecordWriter`) runs inside a signal
// handler: fixed-size values, no allocation, no lock. The reader side
// (`parse`, `read_name`) is ordinary code over untrusted bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::crash::record {

inline constexpr std::string_view kFileName = "crash-pending.bin";
inline constexpr std::size_t kRecordBytes = 4616;
inline constexpr std::string_view kMagic = "KIVOCRS1";
inline constexpr std::size_t kVersionBytes = 32;
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::size_t kUuidBytes = 16;
inline constexpr std::size_t kMaxFrames = 64;
inline constexpr std::size_t kMaxModules = 24;
inline constexpr std::size_t kSlotBytes = 168;

inline constexpr std::uint8_t kOsWindows = 1;
inline constexpr std::uint8_t kOsMacos = 2;
inline constexpr std::uint8_t kArchX86_64 = 1;
inline constexpr std::uint8_t kArchArm64 = 2;

namespace at {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 8;
inline constexpr std::size_t kTime = 40;
inline constexpr std::size_t kOs = 48;
inline constexpr std::size_t kArch = 49;
inline constexpr std::size_t kSignal = 52;
inline constexpr std::size_t kAddress = 56;
inline constexpr std::size_t kFrameCount = 64;
inline constexpr std::size_t kModuleCount = 68;
inline constexpr std::size_t kFrames = 72;
inline constexpr std::size_t kModules = 584;
// Within a module slot.
inline constexpr std::size_t kSlotAddress = 0;
inline constexpr std::size_t kSlotSize = 8;
inline constexpr std::size_t kSlotUuid = 16;
inline constexpr std::size_t kSlotExtra = 32;
inline constexpr std::size_t kSlotName = 40;
inline constexpr std::size_t kSlotDebugName = 104;
}  // namespace at

using Uuid = std::array<std::uint8_t, kUuidBytes>;
using Buffer = std::span<std::uint8_t, kRecordBytes>;

// One loaded image, as the handler keeps it: fixed-size, trivially copyable.
struct ModuleInfo {
  std::array<char, kNameBytes> name{};        // file name without folders, NUL-padded
  std::array<char, kNameBytes> debug_name{};  // empty here
  Uuid uuid{};
  std::uint64_t address = 0;  // where the image starts in memory
  std::uint64_t size = 0;
  std::uint64_t extra = 0;  // 0 here

  bool contains(std::uint64_t a) const { return a >= address && a - address < size; }
};

// Copies `text` into a fixed name field: at most its width, NUL-padded.
void set_name(std::array<char, kNameBytes>& field, std::string_view text);

// A module of a record read back.
struct Module {
  std::string name;
  std::string debug_name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  Uuid uuid{};
  std::uint64_t extra = 0;

  bool contains(std::uint64_t a) const { return a >= address && a - address < size; }
  bool operator==(const Module&) const = default;
};

struct Record {
  std::string version;
  std::uint64_t time = 0;
  std::uint8_t os = 0;
  std::uint8_t arch = 0;
  std::uint32_t signal = 0;
  std::uint64_t address = 0;
  std::vector<std::uint64_t> frames;  // 1..64, the crash address first
  std::vector<Module> modules;        // 0..24

  bool operator==(const Record&) const = default;
};

// The handler's view of the record buffer while it fills it. Safe in a
// signal handler.
class RecordWriter {
 public:
  explicit RecordWriter(Buffer buffer) : buffer_(buffer) {}

  // Clears the whole record but its magic, writes the magic and the head.
  // `version` is written as given (the caller keeps it valid UTF-8), cut at
  // 32 bytes.
  void start(std::string_view version, std::uint64_t time, std::uint8_t os, std::uint8_t arch,
             std::uint32_t signal, std::uint64_t address);

  // False when the record holds 64 frames already.
  bool add_frame(std::uint64_t address);
  std::size_t frame_count() const { return frames_; }
  std::uint64_t frame(std::size_t i) const;

  // Whether a module already in the record contains the address.
  bool has_module_for(std::uint64_t address) const;
  // False when the record holds 24 modules already.
  bool add_module(const ModuleInfo& module);
  std::size_t module_count() const { return modules_; }

 private:
  Buffer buffer_;
  std::size_t frames_ = 0;
  std::size_t modules_ = 0;
};

// The record in the file's bytes; none unless they are exactly 4,616 bytes
// with the magic, os and arch 1 or 2, 1 to 64 frames and 0 to 24 modules.
std::optional<Record> parse(std::span<const std::uint8_t> bytes);

// A fixed-width name field as text: the bytes up to the first NUL, decoded
// as UTF-8 with invalid sequences replaced, then every character other than
// ASCII letters, digits, space, "+", "-", "." and "_" turned into "_".
std::string read_name(std::span<const std::uint8_t> field);

}  // namespace desktop::crash::record
