#include "macsim/system_configuration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macsim {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> text_of(CFStringRef s) {
  if (s == nullptr) return std::nullopt;
  char buffer[1024];
  const bool ok = CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(s);
  if (!ok) return std::string("(not convertible)");
  return std::string(buffer);
}

class SystemConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().reset();
    std::string pattern = (fs::temp_directory_path() / "sidewell-macsim-sc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    control().change([&](Control& c) {
      c.system_configuration.machine_info = (folder_ / "machine-info").string();
      c.system_configuration.hostname_file = (folder_ / "hostname").string();
    });
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    EXPECT_EQ(testing::leftovers(), "");
  }

  void put(const char* name, std::string_view text) const { std::ofstream(folder_ / name, std::ios::binary) << text; }

  static std::optional<std::string> computer_name() { return text_of(SCDynamicStoreCopyComputerName(nullptr, nullptr)); }
  static std::optional<std::string> local_host_name() { return text_of(SCDynamicStoreCopyLocalHostName(nullptr)); }

  fs::path folder_;
};

TEST_F(SystemConfigurationTest, TheMachinesNamesComeFromItsFiles) {
  struct Case {
    const char* what;
    std::optional<std::string> machine_info;
    std::optional<std::string> hostname;
    std::optional<std::string> computer;
    std::optional<std::string> local;
  };
  const Case kCases[] = {
      {"no files", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"quoted", "PRETTY_HOSTNAME=\"Alice's MacBook\"\nCHASSIS=laptop\n", "alices-macbook\n", "Alice's MacBook",
       "alices-macbook"},
      {"bare, among comments", "# set by hostnamectl\nICON_NAME=computer\n  PRETTY_HOSTNAME = Studio  \n",
       "# the static name\n\n  studio.lan  \n", "Studio", "studio.lan"},
      {"single quotes and escapes", "PRETTY_HOSTNAME='a \\\"b'\n", "x\ny\n", "a \\\"b", "x"},
      {"double quotes with escapes", "PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ me\"\n", "", "say \"hi\" \\ me",
       std::nullopt},
      {"the last assignment", "PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n", "# none\n", "Two", std::nullopt},
      {"set empty", "PRETTY_HOSTNAME=\"\"\n", "h\n", std::nullopt, "h"},
      {"other keys only", "PRETTY_HOSTNAMES=x\nHOSTNAME=y\n", "h", std::nullopt, "h"},
      {"not UTF-8", "PRETTY_HOSTNAME=\xff\n", "h\xc0\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    fs::remove(folder_ / "machine-info");
    fs::remove(folder_ / "hostname");
    if (c.machine_info) put("machine-info", *c.machine_info);
    if (c.hostname) put("hostname", *c.hostname);
    EXPECT_EQ(computer_name(), c.computer) << c.what;
    EXPECT_EQ(local_host_name(), c.local) << c.what;
  }
}

TEST_F(SystemConfigurationTest, AControlGivesNamesOrNone) {
  put("machine-info", "PRETTY_HOSTNAME=Machine\n");
  put("hostname", "machine\n");
  control().change([](Control& c) {
    c.system_configuration.computer_name = {NameAnswer::Source::kGiven, "Alice's Mac \xF0\x9F\x8D\x8E"};
    c.system_configuration.local_host_name = {NameAnswer::Source::kNone, {}};
  });
  CFStringEncoding encoding = 0;
  EXPECT_EQ(text_of(SCDynamicStoreCopyComputerName(nullptr, &encoding)), "Alice's Mac \xF0\x9F\x8D\x8E");
  EXPECT_EQ(encoding, kCFStringEncodingUTF8);
  EXPECT_EQ(local_host_name(), std::nullopt);

  control().change([](Control& c) {
    c.system_configuration.computer_name = {NameAnswer::Source::kGiven, "bad \xc0\x80"};  // no string of it
    c.system_configuration.local_host_name = {NameAnswer::Source::kMachine, {}};
  });
  encoding = 0;
  EXPECT_EQ(text_of(SCDynamicStoreCopyComputerName(nullptr, &encoding)), std::nullopt);
  EXPECT_EQ(encoding, 0u);
  EXPECT_EQ(local_host_name(), "machine");

  // Each answer is traced.
  std::vector<std::string> traced;
  for (const auto& e : trace()) {
    if (e.name.starts_with("SCDynamicStore")) traced.push_back(e.name + " " + e.detail["name"].dump());
  }
  EXPECT_EQ(traced, (std::vector<std::string>{
                        "SCDynamicStoreCopyComputerName \"Alice's Mac \xF0\x9F\x8D\x8E\"",
                        "SCDynamicStoreCopyLocalHostName null", "SCDynamicStoreCopyComputerName null",
                        "SCDynamicStoreCopyLocalHostName \"machine\""}));
}

TEST(SystemConfigurationControl, ReadFromTheControlFile) {
  const Control base;
  const auto read = read_control_file(
      base, R"({"system_configuration": {"computer_name": "Alice's Mac", "local_host_name": null,
                                          "machine_info": "/tmp/mi", "hostname_file": "/tmp/hn"}})");
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& sc = read->control.system_configuration;
  EXPECT_EQ(sc.computer_name, (NameAnswer{NameAnswer::Source::kGiven, "Alice's Mac"}));
  EXPECT_EQ(sc.local_host_name, (NameAnswer{NameAnswer::Source::kNone, {}}));
  EXPECT_EQ(sc.machine_info, "/tmp/mi");
  EXPECT_EQ(sc.hostname_file, "/tmp/hn");

  // Keys left out keep the machine's names.
  const auto partial = read_control_file(base, R"({"system_configuration": {}})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->control.system_configuration, SystemConfigurationControl{});

  struct Bad {
    const char* json;
    const char* error;
  };
  const Bad kBad[] = {
      {R"({"system_configuration": {"computer_name": 3}})",
       "key \"system_configuration.computer_name\" must be a string, not 3"},
      {R"({"system_configuration": {"host": "x"}})", "unknown key \"system_configuration.host\""},
      {R"({"system_configuration": "x"})", "key \"system_configuration\" must be an object, not \"x\""},
  };
  for (const auto& b : kBad) {
    const auto r = read_control_file(base, b.json);
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace macsim
