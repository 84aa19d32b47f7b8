// Against a real DNS-SD responder. The RealDaemon tests run only inside
// scripts/with-avahi (CTest's dns_sd.real_daemon), which gives them a private
// Avahi daemon on loopback; elsewhere they skip.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_sd/browser.hpp"
#include "dns_sd/macos.hpp"
#include "dns_sd/testing/child.hpp"

extern char** environ;

namespace dns_sd {
namespace {

using namespace std::chrono_literals;
using testing::Child;

// The variable's presence alone counts, so an empty value also marks the harness.
bool in_harness() { return std::getenv("SIDEWELL_AVAHI_HARNESS") != nullptr; }

// Gives back what the command wrote to standard output. The exit status is dropped and a failed
// popen yields an empty string, so a caller sees a failed command as no output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The resolved ("=") lines of avahi-browse for one service type.
std::vector<std::string> resolved_lines(const std::string& type) {
  std::vector<std::string> lines;
  // With -t avahi-browse exits after dumping its list, which ends the read loop in run(); -r adds
  // the resolved lines and -p separates the fields with semicolons.
  std::istringstream in(run("avahi-browse -rtp " + type + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("=;", 0) == 0) lines.push_back(line);
  return lines;
}

TEST(RealDaemon, AdvertisedHostIsSeenAndWithdrawn) {
  if (!in_harness()) GTEST_SKIP() << "needs the private Avahi daemon of scripts/with-avahi";
  macos::MacDnsSd dns;
  // The full stop tells the two names apart: the instance becomes "Test Mac local", while the TXT
  // name keeps "Test Mac.local".
  auto reg = dns.advertise(Advertisement::host(0x1234, "Test Mac.local", Advertisement::kMacos, 47802));
  ASSERT_TRUE(reg.ok()) << reg.error().text;
  EXPECT_TRUE((*reg)->confirmed());

  std::vector<std::string> lines;
  // An advertisement may take a moment to show, so up to 20 listings are tried and the first
  // non-empty one is kept.
  for (int i = 0; i < 20 && lines.empty(); ++i) lines = resolved_lines("_sidewell._udp");
  ASSERT_EQ(lines.size(), 1u);
  // =;lo;IPv4;Test\032Mac\032local;_sidewell._udp;local;host.local;127.0.0.1;47802;"name=..." ...
  const std::string& line = lines[0];
  // avahi-browse prints a space in a name as the decimal escape \032; the doubled backslash here
  // stands for one.
  EXPECT_NE(line.find(";Test\\032Mac\\032local;_sidewell._udp;local;"), std::string::npos) << line;
  EXPECT_NE(line.find(";47802;"), std::string::npos) << line;
  // Avahi lists TXT entries in reverse order: compare them as a set.
  std::set<std::string> txt;
  // At the start of a round, at lies before an opening quote. After an entry closes, the search
  // goes on just past its quote, and npos ends the loop once no further quote follows.
  for (std::size_t at = line.find(";\""); at != std::string::npos;) {
    const std::size_t begin = line.find('"', at) + 1;
    const std::size_t end = line.find('"', begin);
    txt.insert(line.substr(begin, end - begin));
    at = line.find('"', end + 1) == std::string::npos ? std::string::npos : end + 1;
  }
  EXPECT_EQ(txt, (std::set<std::string>{"v=6", "id=0000000000001234", "os=macos", "name=Test Mac.local"}));

  // Destroying the registration withdraws the advertisement; the pause gives the daemon time to
  // drop it before the next listing.
  reg.value().reset();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(resolved_lines("_sidewell._udp").empty());
}

TEST(RealDaemon, BrowserFindsPublishedDevices) {
  if (!in_harness()) GTEST_SKIP() << "needs the private Avahi daemon of scripts/with-avahi";
  Child pad({"avahi-publish", "-s", "Pad One", "_sw-device._udp", "47803", "model=pad"});
  Child phone({"avahi-publish", "-s", "Phone Two", "_sw-device._udp", "47813", "model=phone"});
  ASSERT_TRUE(pad.started() && phone.started());

  auto dns = std::make_shared<macos::MacDnsSd>();
  std::vector<FoundService> found;
  // Each round replaces found, so a single browse has to return both devices; results of separate
  // rounds don't add up.
  for (int i = 0; i < 10 && found.size() < 2; ++i) {
    auto r = dns->browse("_sw-device._udp", 1500ms);
    ASSERT_TRUE(r.ok()) << r.error().text;
    found = *r;
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : found) seen.insert({f.name, f.address.to_string()});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"Pad One", "127.0.0.1:47803"},
                                                                 {"Phone Two", "127.0.0.1:47813"}}));
  for (const auto& f : found)
    EXPECT_EQ(f.txt.at(0).first, "model") << f.name;

  auto browser = Browser::start(dns, "_sw-device._udp", 1500ms, 50ms, [](std::string_view) {});
  ASSERT_TRUE(browser.ok());
  std::vector<SocketAddressV4> addresses;
  for (int i = 0; i < 100 && addresses.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    addresses = (*browser)->addresses();
  }
  EXPECT_EQ(addresses.size(), 2u);
}

TEST(NoDaemon, AdvertiseFailsWithTheErrorNumber) {
  if (in_harness()) GTEST_SKIP() << "a daemon is running here";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sidewell-test-bus", 1);
  // The bus address is changed before this object exists, so its calls look for a system bus at a
  // path that isn't there. The setting stays for the rest of the process.
  macos::MacDnsSd dns;
  auto reg = dns.advertise(Advertisement::host(0x1234, "Test Mac", Advertisement::kMacos, 47802));
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().kind, DnsSdError::Kind::kOther);
  // rfind from position 0 tests for a prefix; the digits after the minus sign are left open.
  EXPECT_EQ(reg.error().text.rfind("DNSServiceRegister refused Test Mac._sidewell._udp.local (DNS-SD error -", 0),
            0u)
      << reg.error().text;
  auto browse = dns.browse("_sw-device._udp", 100ms);
  ASSERT_FALSE(browse.ok());
  EXPECT_NE(browse.error().text.find("(DNS-SD error -"), std::string::npos) << browse.error().text;
}

}  // namespace
}  // namespace dns_sd
