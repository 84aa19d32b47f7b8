// Describing a Mach-O image from its header, over synthetic headers.

#include "desktop/crash/macho.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop::crash::macho {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kAt = 0x1'0000'0000;

// A 64-bit Mach-O header and its load commands, little-endian as on a Mac.
class Image {
 public:
  explicit Image(std::uint32_t file_type = 6 /* dylib */) : bytes_(kHeaderBytes, 0) {
    put32(0, kMagic64);
    put32(4, 0x0100'0007);  // x86_64
    put32(12, file_type);
  }

  Image& segment(std::string_view name, std::uint64_t vm_size, std::size_t command_size = 72) {
    Bytes c(command_size, 0);
    std::copy(name.begin(), name.end(), c.begin() + 8);
    if (command_size >= 40) set64(c, 32, vm_size);
    return command(kLcSegment64, std::move(c));
  }
  Image& uuid(std::uint8_t first = 0x00) {
    Bytes c(24, 0);
    for (std::size_t i = 0; i < 16; ++i) c[8 + i] = static_cast<std::uint8_t>(first + 0x11 * i);
    return command(kLcUuid, std::move(c));
  }
  // The name at `offset` in the command (24: right after the fixed part).
  Image& id_dylib(std::string_view path, std::uint32_t offset = 24, bool nul = true) {
    Bytes c(std::max<std::size_t>(offset, 24), 0);
    set32(c, 8, offset);
    c.insert(c.end(), path.begin(), path.end());
    if (nul) c.push_back(0);
    while (c.size() % 8 != 0) c.push_back(nul ? 0 : 'z');
    return command(kLcIdDylib, std::move(c));
  }
  Image& filler(std::size_t count, std::size_t bytes = 16) {
    for (std::size_t i = 0; i < count; ++i) command(0x2A, Bytes(bytes, 0));  // LC_SOURCE_VERSION
    return *this;
  }
  // A command of any declared size, its bytes as given.
  Image& raw(std::uint32_t cmd, std::uint32_t declared_size, std::size_t real_size) {
    Bytes c(real_size, 0);
    set32(c, 0, cmd);
    set32(c, 4, declared_size);
    bytes_.insert(bytes_.end(), c.begin(), c.end());
    ++count_;
    return *this;
  }
  // The header's command count and size, overriding what was added.
  Image& announce(std::uint32_t count, std::optional<std::uint32_t> bytes = std::nullopt) {
    count_override_ = count;
    bytes_override_ = bytes;
    return *this;
  }

  Bytes bytes() const {
    Bytes b = bytes_;
    set32(b, 16, count_override_.value_or(count_));
    set32(b, 20, bytes_override_.value_or(static_cast<std::uint32_t>(b.size() - kHeaderBytes)));
    return b;
  }

 private:
  static void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static void set64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void put32(std::size_t at, std::uint32_t v) { set32(bytes_, at, v); }
  Image& command(std::uint32_t cmd, Bytes c) {
    set32(c, 0, cmd);
    set32(c, 4, static_cast<std::uint32_t>(c.size()));
    bytes_.insert(bytes_.end(), c.begin(), c.end());
    ++count_;
    return *this;
  }

  Bytes bytes_;
  std::uint32_t count_ = 0;
  std::optional<std::uint32_t> count_override_;
  std::optional<std::uint32_t> bytes_override_;
};

std::string name_of(const record::ModuleInfo& info) {
  return std::string(info.name.data(), strnlen(info.name.data(), info.name.size()));
}

TEST(MachO, DescribesADylibByItsIdTextAndUuid) {
  const Bytes image = Image().segment("__PAGEZERO", 0x1000).segment("__TEXT", 0x9000).uuid().id_dylib(
      "/usr/lib/libz.1.dylib").segment("__DATA", 0x4000).bytes();
  const auto info = module_info(image, kAt);
  ASSERT_TRUE(info);
  EXPECT_EQ(name_of(*info), "libz.1.dylib");
  EXPECT_EQ(info->size, 0x9000u);
  EXPECT_EQ(info->address, kAt);
  EXPECT_EQ(info->uuid, (record::Uuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                      0xdd, 0xee, 0xff}));
  EXPECT_EQ(info->extra, 0u);
  EXPECT_EQ(info->debug_name[0], '\0');
  EXPECT_FALSE(is_executable(image));
}

TEST(MachO, AnExecutableHasNoNameOfItsOwn) {
  const Bytes image = Image(kFileTypeExecute).segment("__TEXT", 0x4000).uuid().bytes();
  const auto info = module_info(image, kAt);
  ASSERT_TRUE(info);
  EXPECT_EQ(name_of(*info), "");
  EXPECT_TRUE(is_executable(image));
}

TEST(MachO, TheCasesOfTheHeader) {
  struct Case {
    const char* name;
    std::function<Bytes()> image;
    bool described;
    std::string file_name = {};
  };
  const Case cases[] = {
      {"a 32-bit header", [] {
         Bytes b = Image().segment("__TEXT", 1).uuid().bytes();
         b[0] = 0xCE;  // 0xFEEDFACE
         return b;
       }, false},
      {"shorter than a header", [] { return Bytes(31, 0xCF); }, false},
      {"no UUID", [] { return Image().segment("__TEXT", 1).bytes(); }, false},
      {"no __TEXT", [] { return Image().segment("__DATA", 1).uuid().bytes(); }, false},
      {"a segment named __TEXTX is not __TEXT", [] { return Image().segment("__TEXTX", 1).uuid().bytes(); }, false},
      {"512 commands are looked at", [] { return Image().filler(510).segment("__TEXT", 1).uuid().bytes(); }, true},
      {"600 announced: the 513th is not", [] {
         return Image().filler(511).segment("__TEXT", 1).uuid().announce(600).bytes();
       }, false},
      {"fewer announced than there are", [] { return Image().segment("__TEXT", 1).uuid().announce(1).bytes(); },
       false},
      {"a command smaller than its head stops the walk", [] {
         return Image().segment("__TEXT", 1).raw(0x2A, 4, 8).uuid().bytes();
       }, false},
      {"a command past the commands' end stops the walk", [] {
         return Image().segment("__TEXT", 1).raw(0x2A, 4096, 16).uuid().bytes();
       }, false},
      {"the commands' size bounds the walk", [] {
         return Image().segment("__TEXT", 1).uuid().announce(2, 72 + 23).bytes();  // the UUID ends 1 byte past
       }, false},
      {"a header announcing more than it holds", [] {
         return Image().segment("__TEXT", 1).uuid().announce(40, 1'000'000).bytes();
       }, true},
      {"a UUID command too short", [] {
         return Image().segment("__TEXT", 1).raw(kLcUuid, 16, 16).bytes();
       }, false},
      {"a segment command too short", [] { return Image().segment("__TEXT", 1, 64).uuid().bytes(); }, false},
      {"a backslash path", [] {
         return Image().segment("__TEXT", 1).uuid().id_dylib("C:\\lib\\libfoo.dylib").bytes();
       }, true, "libfoo.dylib"},
      {"a name offset of 23 is ignored", [] {
         return Image().segment("__TEXT", 1).uuid().id_dylib("/x/liba.dylib", 23).bytes();
       }, true, ""},
      {"a name offset at the command's end is ignored", [] {
         Image i;
         i.segment("__TEXT", 1).uuid();
         Bytes b = i.bytes();
         // LC_ID_DYLIB of 24 bytes whose name would start at 24.
         Bytes c(24, 0);
         c[0] = kLcIdDylib;
         c[4] = 24;
         c[8] = 24;
         b.insert(b.end(), c.begin(), c.end());
         b[16] = 3;
         b[20] = static_cast<std::uint8_t>(b.size() - kHeaderBytes);
         return b;
       }, true, ""},
      {"a name without NUL ends with its command", [] {
         return Image().segment("__TEXT", 1).uuid().id_dylib("/lib/libq.dylib", 24, false).bytes();
       }, true, "libq.dylibz"},
      {"a long name is cut to 64 bytes", [] {
         return Image().segment("__TEXT", 1).uuid().id_dylib("/l/" + std::string(80, 'n') + ".dylib").bytes();
       }, true, std::string(64, 'n')},
  };
  for (const auto& c : cases) {
    const Bytes image = c.image();
    const auto info = module_info(image, kAt);
    EXPECT_EQ(info.has_value(), c.described) << c.name;
    if (info && c.described) {
      EXPECT_EQ(name_of(*info), c.file_name) << c.name;
    }
  }
}

TEST(MachO, NothingPastThe64KiBOfCommandsIsRead) {
  // 16 commands of 4 KiB after __TEXT: a UUID after them starts past the
  // 32 + 65,536 bytes looked at; one command fewer and it fits.
  EXPECT_FALSE(module_info(Image().segment("__TEXT", 1).filler(16, 4096).uuid().bytes(), kAt));
  EXPECT_TRUE(module_info(Image().segment("__TEXT", 1).filler(15, 4096).uuid().bytes(), kAt));
}

}  // namespace
}  // namespace desktop::crash::macho
