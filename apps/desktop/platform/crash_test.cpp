#include "desktop/platform/crash.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/crash/scrub.hpp"
#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace desktop::platform::crash {
namespace {

using macsim::NameAnswer;
using Names = std::vector<std::string>;

NameAnswer given(std::string text) { return {NameAnswer::Source::kGiven, std::move(text)}; }
const NameAnswer kNone{NameAnswer::Source::kNone, {}};

// A private host name for this thread: it goes into a UTS namespace of its
// own, so setting the name changes nothing outside the test.
class HostNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    macsim::control().reset();
    if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no UTS namespace here: " << std::strerror(errno);
  }
  void TearDown() override { EXPECT_EQ(macsim::testing::leftovers(), ""); }

  static void set_host_name(std::string_view name) { ASSERT_EQ(sethostname(name.data(), name.size()), 0); }
  static void set_names(NameAnswer computer, NameAnswer local) {
    macsim::control().change([&](macsim::Control& c) {
      c.system_configuration.computer_name = computer;
      c.system_configuration.local_host_name = local;
    });
  }
};

TEST_F(HostNamesTest, SystemConfigurationFirstThenTheHostNameAndItsShortForm) {
  struct Case {
    const char* what;
    NameAnswer computer;
    NameAnswer local;
    std::string host;
    Names names;
  };
  const Case kCases[] = {
      {"a Mac on a network", given("Alice's MacBook Pro"), given("Alices-MacBook-Pro"), "alices-mbp.lan",
       {"Alice's MacBook Pro", "Alices-MacBook-Pro", "alices-mbp", "alices-mbp.lan"}},
      {"repeats are kept", given("mac"), given("mac"), "mac", {"mac", "mac", "mac"}},
      {"no SystemConfiguration names", kNone, kNone, "a.b.c", {"a", "a.b.c"}},
      {"a name that does not fit 1024 bytes is left out", given(std::string(1024, 'x')), given(std::string(1023, 'y')),
       "h", {std::string(1023, 'y'), "h"}},
      {"invalid UTF-8 in the host name is replaced", kNone, kNone, "h\xff.x", {"h\xef\xbf\xbd", "h\xef\xbf\xbd.x"}},
      {"a leading dot gives an empty short name", kNone, kNone, ".x", {"", ".x"}},
  };
  for (const auto& c : kCases) {
    set_names(c.computer, c.local);
    set_host_name(c.host);
    EXPECT_EQ(host_names(), c.names) << c.what;
  }
}

TEST_F(HostNamesTest, TheScrubberOfThisComputerKnowsItsNames) {
  set_names(given("Alice's Mac"), given("Alices-Mac"));
  set_host_name("alices-mac.lan");
  const auto scrubber = desktop::crash::scrub::Scrubber::for_this_computer(host_names());
  EXPECT_EQ(scrubber.text("Alice's Mac (Alices-Mac, alices-mac.lan)"), "<computer> (<computer>, <computer>)");
}

}  // namespace
}  // namespace desktop::platform::crash
