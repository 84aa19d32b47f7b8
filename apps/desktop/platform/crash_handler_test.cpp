// The native crash handler: the image table in this process, and real
// crashes of the child program, read back from the record they leave.

#include "desktop/platform/crash_handler.hpp"

#include <elf.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "desktop/testing/child.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::platform::crash {
namespace {

namespace fs = std::filesystem;
namespace record = ::desktop::crash::record;

std::string name_of(const record::ModuleInfo& info) {
  return std::string(info.name.data(), strnlen(info.name.data(), info.name.size()));
}

bool any_byte(const record::Uuid& uuid) {
  return std::any_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b != 0; });
}

TEST(CrashHandler, ArmingRefusesAPathItCannotHold) {
  const std::string long_path = "/" + std::string(kMaxPathBytes - 1, 'p');  // 1,024 bytes
  EXPECT_EQ(arm(long_path, "0.1.2").error(), kPathTooLong);
  EXPECT_EQ(arm(std::string("/tmp/a\0b", 8), "0.1.2").error(), kPathTooLong);
}

TEST(CrashHandler, SignalsAreRecordedWithTheMacsNumbers) {
  struct Case {
    int signal;
    std::uint32_t recorded;
  };
  const Case cases[] = {{SIGSEGV, 11}, {SIGBUS, 10}, {SIGILL, 4}, {SIGFPE, 8}, {SIGTRAP, 5}, {SIGABRT, 6}};
  for (const auto& c : cases) EXPECT_EQ(record_signal(c.signal), c.recorded) << strsignal(c.signal);
}

TEST(CrashHandler, FindsTheImageOfAnAddress) {
  const auto self = module_for(reinterpret_cast<std::uintptr_t>(&module_for));
  ASSERT_TRUE(self);
  EXPECT_EQ(name_of(*self), "sidewell_desktop_test");  // the program, named from /proc/self/exe
  EXPECT_TRUE(self->contains(reinterpret_cast<std::uintptr_t>(&module_for)));
  EXPECT_TRUE(any_byte(self->uuid));
  EXPECT_EQ(self->debug_name[0], '\0');
  EXPECT_EQ(self->extra, 0u);

  const auto libc = module_for(reinterpret_cast<std::uintptr_t>(&gnu_get_libc_version));
  ASSERT_TRUE(libc);
  EXPECT_EQ(name_of(*libc), "libc.so.6");
  EXPECT_FALSE(self->contains(libc->address));

  EXPECT_FALSE(module_for(0x10));
}

TEST(CrashHandler, AddsTheImagesOfTheFramesInFrameOrderUpTo24) {
  // One address in each image of this process, newest image first.
  std::vector<std::uint64_t> addresses;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (const auto image = elf_module_info(*info, "program"))
          static_cast<std::vector<std::uint64_t>*>(out)->push_back(image->address);
        return 0;
      },
      &addresses);
  std::reverse(addresses.begin(), addresses.end());
  ASSERT_GT(addresses.size(), record::kMaxModules) << "this program links too few images to show the limit";
  ASSERT_TRUE(module_for(addresses[0]));  // brings the table up to date

  std::vector<std::uint8_t> buffer(record::kRecordBytes);
  record::RecordWriter writer{record::Buffer(buffer.data(), record::kRecordBytes)};
  writer.start("0.1.2", 1, record::kOsMacos, record::kArchX86_64, 11, 0);
  writer.add_frame(0x10);  // in no image
  for (const auto a : addresses) {
    writer.add_frame(a);
    writer.add_frame(a + 1);  // the same image again adds nothing
  }
  add_modules(writer);
  const auto parsed = record::parse(buffer);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->modules.size(), record::kMaxModules);
  for (std::size_t i = 0; i < record::kMaxModules; ++i) EXPECT_EQ(parsed->modules[i].address, addresses[i]) << i;
}

// A synthetic ELF image in memory: program headers and a note segment.
struct FakeElf {
  std::vector<ElfW(Phdr)> headers;
  std::vector<std::uint8_t> notes;

  void load(std::uint64_t vaddr, std::uint64_t memsz) {
    ElfW(Phdr) h{};
    h.p_type = PT_LOAD;
    h.p_vaddr = vaddr;
    h.p_memsz = memsz;
    headers.push_back(h);
  }
  void note(std::uint32_t type, std::string_view name, std::vector<std::uint8_t> desc) {
    const auto push32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) notes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    push32(static_cast<std::uint32_t>(name.size()));
    push32(static_cast<std::uint32_t>(desc.size()));
    push32(type);
    notes.insert(notes.end(), name.begin(), name.end());
    while (notes.size() % 4 != 0) notes.push_back(0);
    notes.insert(notes.end(), desc.begin(), desc.end());
    while (notes.size() % 4 != 0) notes.push_back(0);
  }
  // The image as the loader describes it, loaded at `base`; the note
  // segment points at `notes`.
  dl_phdr_info info(const char* name, std::uint64_t base = 0x7000'0000'0000) {
    std::vector<ElfW(Phdr)> all = headers;
    if (!notes.empty()) {
      ElfW(Phdr) h{};
      h.p_type = PT_NOTE;
      h.p_vaddr = reinterpret_cast<std::uintptr_t>(notes.data()) - base;
      h.p_memsz = notes.size();
      all.push_back(h);
    }
    all_ = std::move(all);
    dl_phdr_info i{};
    i.dlpi_addr = base;
    i.dlpi_name = name;
    i.dlpi_phdr = all_.data();
    i.dlpi_phnum = static_cast<ElfW(Half)>(all_.size());
    return i;
  }

 private:
  std::vector<ElfW(Phdr)> all_;
};

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

TEST(CrashHandler, DescribesAnElfImage) {
  struct Case {
    const char* name;
    std::function<void(FakeElf&)> build;
    const char* path;
    bool described;
    std::string file_name = {};
    std::size_t id_bytes = 16;  // of the uuid, from the build-id; the rest 0
  };
  const Case cases[] = {
      {"a library", [](FakeElf& e) {
         e.load(0x1000, 0x500);
         e.load(0x3000, 0x200);
         e.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(20));
       }, "/usr/lib/x86_64-linux-gnu/libfoo.so.1", true, "libfoo.so.1"},
      {"the program, named by the caller", [](FakeElf& e) {
         e.load(0x1000, 0x500);
         e.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(20));
       }, "", true, "program"},
      {"other notes first", [](FakeElf& e) {
         e.load(0x1000, 0x500);
         e.note(1, std::string_view("GNU\0", 4), {9, 9, 9, 9});  // an ABI tag
         e.note(NT_GNU_BUILD_ID, std::string_view("Go\0\0", 4), counting(20));
         e.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(20));
       }, "liba.so", true, "liba.so"},
      {"a short build-id", [](FakeElf& e) {
         e.load(0x1000, 0x500);
         e.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(8));
       }, "libb.so", true, "libb.so", 8},
      {"no build-id", [](FakeElf& e) { e.load(0x1000, 0x500); }, "libc.so", false},
      {"no loaded segment", [](FakeElf& e) {
         e.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(20));
       }, "libd.so", false},
      {"a note running past its segment", [](FakeElf& e) {
         e.load(0x1000, 0x500);
         e.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(20));
         for (int i = 0; i < 4; ++i) e.notes.pop_back();
       }, "libe.so", false},
  };
  for (const auto& c : cases) {
    FakeElf elf;
    c.build(elf);
    const auto info = elf.info(c.path);
    const auto image = elf_module_info(info, "program");
    ASSERT_EQ(image.has_value(), c.described) << c.name;
    if (!image) continue;
    EXPECT_EQ(name_of(*image), c.file_name) << c.name;
    EXPECT_EQ(image->address, info.dlpi_addr + 0x1000) << c.name;
    record::Uuid expected{};
    const auto id = counting(c.id_bytes);
    std::copy(id.begin(), id.end(), expected.begin());
    EXPECT_EQ(image->uuid, expected) << c.name;
  }
  FakeElf two;
  two.load(0x3000, 0x200);
  two.load(0x1000, 0x500);
  two.note(NT_GNU_BUILD_ID, std::string_view("GNU\0", 4), counting(20));
  const auto image = elf_module_info(two.info("libtwo.so"), "program");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size, 0x2200u);  // from the lowest segment's start to the highest's end
}

// ---- Real crashes of the child program --------------------------------

const char* const kChild = SIDEWELL_CRASH_CHILD;
// The child's faults are the point: the sanitizers let them through.
const std::vector<std::string> kChildEnv = {
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0"};

class CrashChildTest : public ::testing::Test {
 protected:
  desktop::testing::ChildEnd crash(std::string_view mode, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kChild, "native", std::string(mode), record_path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return desktop::testing::run_child(argv, kChildEnv);
  }
  fs::path record_path() const { return folder_ / record::kFileName; }
  std::optional<record::Record> left() const {
    const auto bytes = base::read_file(record_path(), record::kRecordBytes);
    if (!bytes.ok()) return std::nullopt;
    return record::parse(base::as_bytes(*bytes));
  }

  desktop::testing::TempFolder folder_{"crash-child"};
};

// The module of the record that contains the address.
const record::Module* module_of(const record::Record& r, std::uint64_t address) {
  for (const auto& m : r.modules) {
    if (m.contains(address)) return &m;
  }
  return nullptr;
}

TEST_F(CrashChildTest, RecordsEachKindOfCrash) {
  struct Case {
    const char* mode;
    int dies_by;
    std::uint32_t recorded;
    std::function<void(const record::Record&)> check;
  };
  const Case cases[] = {
      {"null-write", SIGSEGV, 11, [](const record::Record& r) {
         EXPECT_EQ(r.address, 0u);
         ASSERT_GE(r.frames.size(), 2u);
         const auto* site = module_of(r, r.frames[0]);
         ASSERT_NE(site, nullptr);
         EXPECT_EQ(site->name, "sidewell_crash_child");
         EXPECT_NE(site->uuid, record::Uuid{});
       }},
      {"bus", SIGBUS, 10, [](const record::Record& r) {
         EXPECT_NE(r.address, 0u);  // the page past the file's end
         ASSERT_GE(r.frames.size(), 2u);
         ASSERT_NE(module_of(r, r.frames[0]), nullptr);
         EXPECT_EQ(module_of(r, r.frames[0])->name, "sidewell_crash_child");
       }},
      {"bad-call", SIGSEGV, 11, [](const record::Record& r) {
         EXPECT_EQ(r.address, 0x10u);
         ASSERT_GE(r.frames.size(), 3u);
         EXPECT_EQ(r.frames[0], 0x10u);  // in no image
         EXPECT_EQ(module_of(r, r.frames[0]), nullptr);
         // Frame 1 is the return address the call left on the stack.
         ASSERT_NE(module_of(r, r.frames[1]), nullptr);
         EXPECT_EQ(module_of(r, r.frames[1])->name, "sidewell_crash_child");
       }},
      {"recurse", SIGSEGV, 11, [](const record::Record& r) {
         EXPECT_EQ(r.frames.size(), record::kMaxFrames);
         for (const auto f : r.frames) {
           ASSERT_NE(module_of(r, f), nullptr);
           EXPECT_EQ(module_of(r, f)->name, "sidewell_crash_child");
         }
         EXPECT_EQ(r.modules.size(), 1u);  // one image, taken once
       }},
  };
  for (const auto& c : cases) {
    fs::remove(record_path());
    const auto end = crash(c.mode);
    ASSERT_TRUE(end.finished) << c.mode;
    EXPECT_EQ(end.signal, c.dies_by) << c.mode << ": " << end.err;
    const auto r = left();
    ASSERT_TRUE(r) << c.mode;
    EXPECT_EQ(r->signal, c.recorded) << c.mode;
    EXPECT_EQ(r->version, "0.1.2") << c.mode;
    EXPECT_EQ(r->os, record::kOsMacos) << c.mode;
    EXPECT_EQ(r->arch, record::kArchX86_64) << c.mode;
    EXPECT_GT(r->time, 1'700'000'000u) << c.mode;
    EXPECT_EQ(fs::status(record_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << c.mode;
    c.check(*r);
  }
}

TEST_F(CrashChildTest, TheVersionKeepsItsFirst32BytesWhenTheyAreWholeCharacters) {
  struct Case {
    const char* name;
    std::string version;
    std::string recorded;
  };
  const Case cases[] = {
      {"40 ASCII bytes", std::string(40, '9'), std::string(32, '9')},
      // 31 bytes, then "é" across the cut at 32.
      {"cut inside a character", std::string(31, '1') + "\xC3\xA9" + "1234567", ""},
  };
  for (const auto& c : cases) {
    fs::remove(record_path());
    const auto end = crash("null-write", {c.version});
    EXPECT_EQ(end.signal, SIGSEGV) << c.name;
    const auto r = left();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->version, c.recorded) << c.name;
  }
}

TEST_F(CrashChildTest, AnAbortWhileReportingAPanicIsNotRecorded) {
  const auto end = crash("panic-abort");
  ASSERT_TRUE(end.finished);
  EXPECT_EQ(end.signal, SIGABRT);  // the previous action (the default) ran
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(CrashChildTest, OnlyTheFirstCrashIsRecordedAndEachIsPassedOn) {
  // A SIGTRAP under a handler of the child's own: recorded, then that
  // handler runs and the child lives on; arming now finds the record taken,
  // and the SIGFPE that follows is passed on without being recorded.
  const auto end = crash("trap-then-fpe");
  ASSERT_TRUE(end.finished);
  EXPECT_EQ(end.out, "the previous SIGTRAP handler ran\n" + std::string(kBusy) + "\n");
  EXPECT_EQ(end.signal, SIGFPE);
  const auto r = left();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, 5u);
  EXPECT_EQ(r->address, 0u);  // raised, not a fault: no address
  ASSERT_GE(r->frames.size(), 2u);
}

}  // namespace
}  // namespace desktop::platform::crash
