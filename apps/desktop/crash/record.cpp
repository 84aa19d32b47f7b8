/*
 * Fills a fixed-size crash record in place and turns such bytes back into values. On the writing
 * side start comes first, because it clears the buffer and resets both counters; add_frame and
 * add_module then append and store their count at once, so no closing call is needed. On the
 * reading side parse checks size, magic, os, arch and both counts before it reads frames, modules
 * or names, and read_name cleans the text. The two sides share the offsets in namespace at and the
 * byte order of put and get.
 */
#include "desktop/crash/record.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace desktop::crash::record {
namespace {

// Plain loops rather than library calls: these run in a signal handler.
void put(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
  // Lowest byte first whatever the CPU's order: 0x7f2c in 4 bytes becomes 2c 7f 00 00. At most 8
  // bytes, or the shift would reach the width of the value.
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get(const std::uint8_t* at, std::size_t bytes) {
  std::uint64_t value = 0;
  // Runs from the highest byte down, so 2c 7f gives 0x7f and then 0x7f2c. The test before the
  // decrement ends the loop at 0 although i is unsigned.
  for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

void copy(std::uint8_t* to, const void* from, std::size_t bytes) {
  const auto* source = static_cast<const std::uint8_t*>(from);
  for (std::size_t i = 0; i < bytes; ++i) to[i] = source[i];
}

bool kept_in_names(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '+' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

void set_name(std::array<char, kNameBytes>& field, std::string_view text) {
  // A text of 64 bytes or more fills the field and leaves no NUL, so readers must stop at the
  // field's width too.
  const std::size_t n = std::min(text.size(), field.size());
  for (std::size_t i = 0; i < field.size(); ++i) field[i] = i < n ? text[i] : '\0';
}

void RecordWriter::start(std::string_view version, std::uint64_t time, std::uint8_t os, std::uint8_t arch,
                         std::uint32_t signal, std::uint64_t address) {
  std::uint8_t* b = buffer_.data();
  // Without this, frames, slots and reserved bytes of an older record would survive in the buffer.
  // The counts become 0 as well, and parse refuses the record until a frame is added.
  for (std::size_t i = at::kVersion; i < kRecordBytes; ++i) b[i] = 0;
  copy(b + at::kMagic, kMagic.data(), kMagic.size());
  copy(b + at::kVersion, version.data(), std::min(version.size(), kVersionBytes));
  put(b + at::kTime, time, 8);
  b[at::kOs] = os;
  b[at::kArch] = arch;
  put(b + at::kSignal, signal, 4);
  put(b + at::kAddress, address, 8);
  frames_ = 0;
  modules_ = 0;
}

bool RecordWriter::add_frame(std::uint64_t address) {
  // A 65th frame would land at 72 + 8 * 64 = 584, on the first module slot.
  if (frames_ == kMaxFrames) return false;
  put(buffer_.data() + at::kFrames + 8 * frames_, address, 8);
  ++frames_;
  put(buffer_.data() + at::kFrameCount, frames_, 4);
  return true;
}

// No range check: i must be below frame_count(), and from 64 on it would read module slots.
std::uint64_t RecordWriter::frame(std::size_t i) const { return get(buffer_.data() + at::kFrames + 8 * i, 8); }

bool RecordWriter::has_module_for(std::uint64_t address) const {
  for (std::size_t i = 0; i < modules_; ++i) {
    const std::uint8_t* slot = buffer_.data() + at::kModules + kSlotBytes * i;
    const std::uint64_t start = get(slot + at::kSlotAddress, 8);
    const std::uint64_t size = get(slot + at::kSlotSize, 8);
    // Comparing the distance avoids start + size, which could wrap around. For start 0x4000 and
    // size 0x9000, 0xcfff is inside and 0xd000 is not.
    if (address >= start && address - start < size) return true;
  }
  return false;
}

bool RecordWriter::add_module(const ModuleInfo& module) {
  // The slots end exactly with the buffer: 584 + 168 * 24 = 4616. Duplicates are not looked for
  // here; has_module_for answers that.
  if (modules_ == kMaxModules) return false;
  std::uint8_t* slot = buffer_.data() + at::kModules + kSlotBytes * modules_;
  put(slot + at::kSlotAddress, module.address, 8);
  put(slot + at::kSlotSize, module.size, 8);
  copy(slot + at::kSlotUuid, module.uuid.data(), kUuidBytes);
  put(slot + at::kSlotExtra, module.extra, 8);
  copy(slot + at::kSlotName, module.name.data(), kNameBytes);
  copy(slot + at::kSlotDebugName, module.debug_name.data(), kNameBytes);
  ++modules_;
  put(buffer_.data() + at::kModuleCount, modules_, 4);
  return true;
}

std::optional<Record> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kRecordBytes) return std::nullopt;
  const std::uint8_t* b = bytes.data();
  if (!std::equal(kMagic.begin(), kMagic.end(), b + at::kMagic)) return std::nullopt;
  Record r;
  r.os = b[at::kOs];
  r.arch = b[at::kArch];
  if (r.os != kOsWindows && r.os != kOsMacos) return std::nullopt;
  if (r.arch != kArchX86_64 && r.arch != kArchArm64) return std::nullopt;
  const std::uint64_t frames = get(b + at::kFrameCount, 4);
  const std::uint64_t modules = get(b + at::kModuleCount, 4);
  // These bounds keep both loops below inside the 4,616 bytes, whatever the counts in the file
  // say.
  if (frames < 1 || frames > kMaxFrames || modules > kMaxModules) return std::nullopt;

  r.version = read_name(bytes.subspan(at::kVersion, kVersionBytes));
  r.time = get(b + at::kTime, 8);
  r.signal = static_cast<std::uint32_t>(get(b + at::kSignal, 4));
  r.address = get(b + at::kAddress, 8);
  for (std::size_t i = 0; i < frames; ++i) r.frames.push_back(get(b + at::kFrames + 8 * i, 8));
  for (std::size_t i = 0; i < modules; ++i) {
    const std::size_t slot = at::kModules + kSlotBytes * i;
    Module m;
    m.address = get(b + slot + at::kSlotAddress, 8);
    m.size = get(b + slot + at::kSlotSize, 8);
    std::copy_n(b + slot + at::kSlotUuid, kUuidBytes, m.uuid.begin());
    m.extra = get(b + slot + at::kSlotExtra, 8);
    m.name = read_name(bytes.subspan(slot + at::kSlotName, kNameBytes));
    m.debug_name = read_name(bytes.subspan(slot + at::kSlotDebugName, kNameBytes));
    r.modules.push_back(std::move(m));
  }
  return r;
}

std::string read_name(std::span<const std::uint8_t> field) {
  // Without a NUL, find returns the end and the whole field is the name.
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(field.data()),
                             static_cast<std::size_t>(end - field.begin()));
  std::string out;
  base::utf8::Cursor cursor(raw);
  while (const auto c = cursor.next()) {
    // Kept characters are all ASCII, so the cast to char below loses nothing.
    if (c->valid && kept_in_names(c->value))
      out += static_cast<char>(c->value);
    else
      out += '_';
  }
  return out;
}

}  // namespace desktop::crash::record
