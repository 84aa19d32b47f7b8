// Crash events of native crashes and panics, and their images.

#include "desktop/crash/report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace desktop::crash::report {
namespace {

using nlohmann::json;

record::Module module_named(std::string name, std::uint64_t address, std::uint64_t size) {
  record::Module m;
  m.name = std::move(name);
  m.address = address;
  m.size = size;
  for (std::size_t i = 0; i < m.uuid.size(); ++i) m.uuid[i] = static_cast<std::uint8_t>(0x11 * i);
  return m;
}

record::Record crash_record() {
  record::Record r;
  r.version = "0.1.2";
  r.time = 1'766'000'000;
  r.os = record::kOsMacos;
  r.arch = record::kArchX86_64;
  r.signal = 11;
  r.address = 0x10;
  r.frames = {0x7f2c, 0x20010, 0x99};  // the crash, a return into libsystem_kernel, one in no image
  r.modules = {module_named("sidewell", 0x4000, 0x9000), module_named("libsystem_kernel.dylib", 0x20000, 0x100)};
  return r;
}

const json& exception_of(const json& event) { return event.at("exception").at("values").at(0); }

TEST(NativeEvent, ACrashInTheProgram) {
  const json event = native_event(crash_record(), "testers");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["timestamp"], "2025-12-17T19:33:20.000Z");  // the crash's time, not the report's
  EXPECT_EQ(event["release"], "kivora@0.1.2");
  EXPECT_EQ(event["environment"], "testers");
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  const json& e = exception_of(event);
  EXPECT_EQ(e["type"], "SIGSEGV");
  EXPECT_EQ(e["value"], "native crash in sidewell+0x3f2c (signal 11, address 0x10)");
  EXPECT_EQ(e["mechanism"], json::parse(R"({"type":"signalhandler","handled":false,
                                           "meta":{"signal":{"number":11,"name":"SIGSEGV"}}})"));
  // Outermost first: the crash is the last frame.
  EXPECT_EQ(e["stacktrace"]["frames"], json::parse(R"([
      {"instruction_addr":"0x99"},
      {"instruction_addr":"0x20010","package":"libsystem_kernel.dylib","in_app":false},
      {"instruction_addr":"0x7f2c","package":"sidewell","in_app":true}])"));
  EXPECT_EQ(event["debug_meta"]["images"], json::parse(R"([
      {"type":"symbolic","code_file":"sidewell","debug_id":"00112233-4455-6677-8899-aabbccddeeff",
       "code_id":"00112233445566778899aabbccddeeff","arch":"x86_64","image_addr":"0x4000","image_size":36864,
       "image_vmaddr":"0x0"},
      {"type":"symbolic","code_file":"libsystem_kernel.dylib","debug_id":"00112233-4455-6677-8899-aabbccddeeff",
       "code_id":"00112233445566778899aabbccddeeff","arch":"x86_64","image_addr":"0x20000","image_size":256,
       "image_vmaddr":"0x0"}])"));
}

TEST(NativeEvent, EdgesOfTheRecord) {
  struct Case {
    const char* name;
    std::function<void(record::Record&)> change;
    std::string type;
    std::string value;
    std::string release = "kivora@0.1.2";
  };
  const Case cases[] = {
      {"signal 9 has no name", [](record::Record& r) { r.signal = 9; }, "signal 9",
       "native crash in sidewell+0x3f2c (signal 9, address 0x10)"},
      {"a bus error", [](record::Record& r) { r.signal = 10; }, "SIGBUS",
       "native crash in sidewell+0x3f2c (signal 10, address 0x10)"},
      {"an empty version", [](record::Record& r) { r.version.clear(); }, "SIGSEGV",
       "native crash in sidewell+0x3f2c (signal 11, address 0x10)", "kivora@"},
      {"a crash in no module", [](record::Record& r) { r.frames[0] = 0x1; r.address = 0; }, "SIGSEGV",
       "native crash in an unknown module (signal 11, address 0x0)"},
      {"the module's end is not in it", [](record::Record& r) { r.frames[0] = 0x4000 + 0x9000; }, "SIGSEGV",
       "native crash in an unknown module (signal 11, address 0x10)"},
  };
  for (const auto& c : cases) {
    auto r = crash_record();
    c.change(r);
    const json event = native_event(r, "testers");
    const json& e = exception_of(event);
    EXPECT_EQ(e["type"], c.type) << c.name;
    EXPECT_EQ(e["mechanism"]["meta"]["signal"]["name"], c.type) << c.name;
    EXPECT_EQ(e["value"], c.value) << c.name;
    EXPECT_EQ(event["release"], c.release) << c.name;
  }
  auto far = crash_record();
  far.time = ~std::uint64_t{0};  // a broken file's time: the latest the clock holds
  const json late = native_event(far, "testers")["timestamp"];
  ASSERT_TRUE(late.is_string());
  EXPECT_GT(late.get<std::string>(), native_event(crash_record(), "testers")["timestamp"].get<std::string>());

  auto r = crash_record();
  r.frames[0] = 0x1;
  EXPECT_FALSE(exception_of(native_event(r, "testers"))["stacktrace"]["frames"].back().contains("package"));
}

TEST(NativeEvent, SignalNames) {
  const std::map<std::uint32_t, std::string> names = {
      {4, "SIGILL"}, {5, "SIGTRAP"}, {6, "SIGABRT"}, {7, "SIGEMT"},  {8, "SIGFPE"},
      {9, "signal 9"}, {10, "SIGBUS"}, {11, "SIGSEGV"}, {12, "SIGSYS"}, {31, "signal 31"}};
  for (const auto& [number, name] : names) EXPECT_EQ(signal_name(number), name) << number;
}

TEST(DebugImage, ArchitecturesAndTheWindowsForm) {
  const auto m = module_named("sidewell", 0x4000, 0x9000);
  EXPECT_EQ(debug_image(m, record::kOsMacos, record::kArchArm64)["arch"], "arm64");
  EXPECT_FALSE(debug_image(m, record::kOsMacos, record::kArchX86_64).contains("debug_file"));

  auto pe = module_named("sidewell.exe", 0x140000000, 0x2000);
  pe.debug_name = "sidewell.pdb";
  pe.extra = (std::uint64_t{0x5F3E2B1A} << 32) | 3;  // time stamp, age
  const json image = debug_image(pe, record::kOsWindows, record::kArchX86_64);
  EXPECT_EQ(image["type"], "pe");
  EXPECT_EQ(image["debug_id"], "00112233-4455-6677-8899-aabbccddeeff-3");
  EXPECT_EQ(image["code_id"], "5F3E2B1A2000");
  EXPECT_EQ(image["debug_file"], "sidewell.pdb");
}

TEST(PanicEvent, TheValueTellsWhereAndOnWhichThread) {
  struct Case {
    std::optional<std::string> location;
    std::optional<std::string> thread;
    std::string value;
  };
  const Case cases[] = {
      {"src/engine:10:5", "engine", "boom (at src/engine:10:5) [thread engine]"},
      {"src/engine:10:5", std::nullopt, "boom (at src/engine:10:5)"},
      {std::nullopt, "engine", "boom [thread engine]"},
      {std::nullopt, std::nullopt, "boom"},
  };
  for (const auto& c : cases) {
    const json event = panic_event("boom", c.location, c.thread, {});
    EXPECT_EQ(event["level"], "fatal");
    ASSERT_EQ(event["exception"]["values"].size(), 1u);
    const json& e = exception_of(event);
    EXPECT_EQ(e["type"], "panic");
    EXPECT_EQ(e["value"], c.value);
    EXPECT_EQ(e["mechanism"], json::parse(R"({"type":"panic","handled":false})"));
    EXPECT_FALSE(e.contains("stacktrace"));  // no frames captured
  }
  const std::uint64_t frames[] = {0x10, 0x20};
  EXPECT_EQ(exception_of(panic_event("boom", std::nullopt, std::nullopt, frames))["stacktrace"],
            json::parse(R"({"frames":[{"instruction_addr":"0x10"},{"instruction_addr":"0x20"}]})"));
}

TEST(AddImages, FramesGetTheirImagesEachImageOnce) {
  const auto info = [](const char* name, std::uint64_t address, std::uint64_t size) {
    record::ModuleInfo i;
    record::set_name(i.name, name);
    i.address = address;
    i.size = size;
    i.uuid[0] = 0xab;
    return i;
  };
  const std::vector<record::ModuleInfo> loaded = {info("sidewell_app", 0x1000, 0x1000),
                                                  info("libc (1).so", 0x8000, 0x100)};
  int asked = 0;
  const ModuleFor module_for = [&](std::uint64_t a) -> std::optional<record::ModuleInfo> {
    ++asked;
    for (const auto& i : loaded) {
      if (i.contains(a)) return i;
    }
    return std::nullopt;
  };
  const std::uint64_t addresses[] = {0x8010, 0x1800, 0x1010, 0x50};
  json event = panic_event("boom", std::nullopt, std::nullopt, addresses);
  event["exception"]["values"][0]["stacktrace"]["frames"][0]["in_app"] = true;  // a mark already there stays
  event["exception"]["values"].push_back({{"type", "no stack"}});
  add_images(event, record::kOsMacos, module_for);

  EXPECT_EQ(asked, 3);  // 0x1010 is in an image already collected
  EXPECT_EQ(exception_of(event)["stacktrace"]["frames"], json::parse(R"([
      {"instruction_addr":"0x8010","package":"libc _1_.so","in_app":true},
      {"instruction_addr":"0x1800","package":"sidewell_app","in_app":true},
      {"instruction_addr":"0x1010","package":"sidewell_app","in_app":true},
      {"instruction_addr":"0x50"}])"));
  const json& images = event["debug_meta"]["images"];
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]["code_file"], "libc _1_.so");
  EXPECT_EQ(images[0]["code_id"], "ab000000000000000000000000000000");
  EXPECT_EQ(images[1]["code_file"], "sidewell_app");
  EXPECT_EQ(images[1]["arch"], "x86_64");

  json bare = panic_event("boom", std::nullopt, std::nullopt, {});
  add_images(bare, record::kOsMacos, module_for);
  EXPECT_FALSE(bare.contains("debug_meta"));
}

}  // namespace
}  // namespace desktop::crash::report
