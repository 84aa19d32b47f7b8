// The pending crash record: its bytes as the handler writes them, and the
// reader's checks.

#include "desktop/crash/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace desktop::crash::record {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the byte order by hand, so the expected bytes do not depend on the helper of the same
// name inside record.cpp. The caller keeps at + bytes within the vector.
void put(Bytes& b, std::size_t at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Adds no terminator and clears nothing: the padding is whatever zeros the buffer already holds,
// and the text must fit behind the offset.
void put_text(Bytes& b, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// A record written field by field at the offsets of the format: version
// "0.1.2", a SIGSEGV at 0x10, two frames, one module.
Bytes golden() {
  // Zeros stand for the reserved bytes, the padding, the debug name and the unused frames and
  // slots. The offsets below are plain numbers rather than the constants of namespace at, so a
  // changed constant makes the tests fail instead of moving both sides together.
  Bytes b(kRecordBytes, 0);
  put_text(b, 0, "KIVOCRS1");           // magic
  put_text(b, 8, "0.1.2");              // version, NUL-padded to 32
  put(b, 40, 1'766'000'000, 8);         // time
  b[48] = 2;                            // os: macOS
  b[49] = 1;                            // arch: x86_64
  put(b, 52, 11, 4);                    // signal
  put(b, 56, 0x10, 8);                  // fault address
  put(b, 64, 2, 4);                     // frame count
  put(b, 68, 1, 4);                     // module count
  // Both frames lie in module 0, which covers 0x4000 up to but not including 0xd000.
  put(b, 72, 0x7f2c, 8);                // frame 0: the crash
  put(b, 80, 0x5123, 8);                // frame 1
  put(b, 584 + 0, 0x4000, 8);           // module 0: address
  put(b, 584 + 8, 0x9000, 8);           //   size
  for (std::size_t i = 0; i < 16; ++i)  //   uuid 00 11 22 … ff
    b[584 + 16 + i] = static_cast<std::uint8_t>(0x11 * i);
  put(b, 584 + 32, 0, 8);               //   extra
  put_text(b, 584 + 40, "sidewell");    //   name
  return b;
}

// The same record as golden() in its parsed form. The debug name and extra keep their defaults,
// which match the zero bytes there; a change to one function needs the same change in the other.
Record golden_record() {
  Record r;
  r.version = "0.1.2";
  r.time = 1'766'000'000;
  r.os = kOsMacos;
  r.arch = kArchX86_64;
  r.signal = 11;
  r.address = 0x10;
  r.frames = {0x7f2c, 0x5123};
  Module m;
  m.name = "sidewell";
  m.address = 0x4000;
  m.size = 0x9000;
  for (std::size_t i = 0; i < 16; ++i) m.uuid[i] = static_cast<std::uint8_t>(0x11 * i);
  r.modules = {m};
  return r;
}

TEST(Record, ReadsTheFieldsAtTheirOffsets) {
  const auto parsed = parse(golden());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, golden_record());
}

TEST(Record, TheWriterWritesWhatTheReaderReads) {
  // The fill is not zero, so the final comparison fails if start leaves a single byte uncleared.
  Bytes buffer(kRecordBytes, 0xEE);  // stale bytes of an earlier record
  // The writer works directly on the vector's memory, so the vector must not be resized while the
  // writer is in use.
  RecordWriter writer{Buffer(buffer.data(), kRecordBytes)};
  writer.start("0.1.2", 1'766'000'000, kOsMacos, kArchX86_64, 11, 0x10);
  EXPECT_TRUE(writer.add_frame(0x7f2c));
  EXPECT_TRUE(writer.add_frame(0x5123));
  // The address falls in the image added further down, so this shows that only modules already in
  // the record count.
  EXPECT_FALSE(writer.has_module_for(0x7f2c));
  ModuleInfo image;
  set_name(image.name, "sidewell");
  image.address = 0x4000;
  image.size = 0x9000;
  for (std::size_t i = 0; i < 16; ++i) image.uuid[i] = static_cast<std::uint8_t>(0x11 * i);
  EXPECT_TRUE(writer.add_module(image));
  EXPECT_TRUE(writer.has_module_for(0x7f2c));
  EXPECT_TRUE(writer.has_module_for(0x4000));
  EXPECT_FALSE(writer.has_module_for(0xd000));  // the end is outside
  // Compares all 4,616 bytes, which also covers the padding, the 62 unused frames and the 23
  // unused slots.
  EXPECT_EQ(buffer, golden());
}

TEST(Record, TheWriterStopsAtItsLimits) {
  Bytes buffer(kRecordBytes, 0);
  RecordWriter writer{Buffer(buffer.data(), kRecordBytes)};
  writer.start("", 0, kOsMacos, kArchX86_64, 6, 0);
  // Fills the frames with 0x1000 to 0x103f, each different, so the last one can be recognized
  // after the refused call.
  for (std::uint64_t i = 0; i < kMaxFrames; ++i) EXPECT_TRUE(writer.add_frame(0x1000 + i));
  EXPECT_FALSE(writer.add_frame(0x9999));
  ModuleInfo image;
  // With size 1 each image covers just its own start address, so the 24 images do not overlap.
  image.size = 1;
  for (std::uint64_t i = 0; i < kMaxModules; ++i) {
    image.address = 0x1000 + i;
    EXPECT_TRUE(writer.add_module(image));
  }
  EXPECT_FALSE(writer.add_module(image));
  const auto parsed = parse(buffer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frames.size(), kMaxFrames);
  // Still 0x103f: the refused 0x9999 has not replaced the last frame, and the modules written
  // afterwards have not run over it.
  EXPECT_EQ(parsed->frames.back(), 0x1000 + kMaxFrames - 1);
  EXPECT_EQ(parsed->modules.size(), kMaxModules);
}

TEST(Record, RefusesAnythingButAWholeRecord) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
  };
  // Each limit is tried on both sides, such as 64 and 65 frames. Raising a count without filling
  // the entries is accepted, because parse checks the counts and not the contents: the extra
  // frames read as address 0 and the extra modules as empty ones.
  const Case cases[] = {
      {"4,615 bytes", [](Bytes& b) { b.pop_back(); }, false},
      {"4,617 bytes", [](Bytes& b) { b.push_back(0); }, false},
      {"empty", [](Bytes& b) { b.clear(); }, false},
      {"another magic", [](Bytes& b) { b[7] = '2'; }, false},
      {"os 3", [](Bytes& b) { b[48] = 3; }, false},
      {"os 0", [](Bytes& b) { b[48] = 0; }, false},
      {"os 1, a Windows record", [](Bytes& b) { b[48] = 1; }, true},
      {"arch 0", [](Bytes& b) { b[49] = 0; }, false},
      {"arch 3", [](Bytes& b) { b[49] = 3; }, false},
      {"arch 2, arm64", [](Bytes& b) { b[49] = 2; }, true},
      {"frame count 0", [](Bytes& b) { put(b, 64, 0, 4); }, false},
      {"frame count 64", [](Bytes& b) { put(b, 64, 64, 4); }, true},
      {"frame count 65", [](Bytes& b) { put(b, 64, 65, 4); }, false},
      {"frame count 2^32 + 1", [](Bytes& b) { put(b, 64, 1, 4); put(b, 67, 1, 1); }, false},
      {"module count 0", [](Bytes& b) { put(b, 68, 0, 4); }, true},
      {"module count 24", [](Bytes& b) { put(b, 68, 24, 4); }, true},
      {"module count 25", [](Bytes& b) { put(b, 68, 25, 4); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one change cannot affect the next.
    Bytes b = golden();
    c.change(b);
    EXPECT_EQ(parse(b).has_value(), c.accepted) << c.name;
  }
}

TEST(Record, NamesAreReadAsSafeText) {
  struct Case {
    const char* name;
    std::string field;  // padded with NULs to 64 bytes unless it is longer
    std::string text;
  };
  // The text with a NUL inside is given its length, since a plain literal would end at "abc". The
  // bytes E2 82 begin a three-byte character that never completes; they become one "_" together,
  // and the "z" after them is kept.
  const Case cases[] = {
      {"kept as it is", "libz.1.dylib", "libz.1.dylib"},
      {"brackets become _", "libfoo (1).dylib", "libfoo _1_.dylib"},
      {"up to the first NUL", std::string("abc\0def", 7), "abc"},
      {"no NUL: the whole field", std::string(64, 'x'), std::string(64, 'x')},
      {"one _ per character", "caf\xC3\xA9+-._ 9", "caf_+-._ 9"},
      {"an invalid sequence is one _", "a\xE2\x82z", "a_z"},
      {"slashes and controls", "/usr/lib\t", "_usr_lib_"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    Bytes field(c.field.begin(), c.field.end());
    // The larger of the two sizes means a short field is padded and a long one is never cut.
    field.resize(std::max<std::size_t>(field.size(), kNameBytes), 0);
    EXPECT_EQ(read_name(field), c.text) << c.name;
  }
}

TEST(Record, TheVersionIsReadAsANameOf32Bytes) {
  struct Case {
    const char* name;
    std::string field;
    std::string version;
  };
  const Case cases[] = {
      {"no NUL: all 32 bytes, not into the time", std::string(32, '7'), std::string(32, '7')},
      {"read as a name", "0.1 (beta)", "0.1 _beta_"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    Bytes b = golden();
    // The version of golden() has to go first: for the empty case "0.1.2" would otherwise still be
    // there. With all 32 bytes used, the next byte is the first of the time, 0x80, so reading too
    // far would add a character.
    std::fill_n(b.begin() + 8, 32, 0);
    put_text(b, 8, c.field);
    const auto parsed = parse(b);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->version, c.version) << c.name;
  }
}

}  // namespace
}  // namespace desktop::crash::record
