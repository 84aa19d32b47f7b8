/*
 * Pins down the limits and edge cases of the DNS-SD values, of the list of recently seen services
 * and of the browser, with no network or daemon. The name and TXT tests feed values on either side
 * of a limit. The RecentServices tests pass in time points by hand, so expiry needs no waiting.
 * The Browser test runs against ScriptedDiscovery, whose answers depend only on the number of the
 * call.
 */
#include "dns_sd/service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <thread>

#include "dns_sd/browser.hpp"

namespace dns_sd {
namespace {

TEST(InstanceName, CleaningTable) {
  struct Case {
    const char* what;
    std::string name;
    std::string want;
  };
  const std::string seventy(70, 'a');
  // 62 ASCII bytes then "é" (2 bytes): byte 63 falls inside the character.
  const std::string split = std::string(62, 'b') + "\xC3\xA9" + "z";
  // The second case splits its literal because "d" is a hex digit: written together, \x7Fd would
  // be read as one escape.
  const Case cases[] = {
      {"full stop becomes a space", "Anna.Mac", "Anna Mac"},
      {"backslash and controls become spaces", "a\\b\tc\x7F" "d", "a b c d"},
      {"ends trimmed, inside kept", "  two  words \n", "two  words"},
      {"70 ASCII characters give 63", seventy, std::string(63, 'a')},
      {"cut before a split character", split, std::string(62, 'b')},
      {"only spaces and full stops", " . . ", "Sidewell host"},
      {"empty", "", "Sidewell host"},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_name(c.name, "Sidewell host"), c.want) << c.what;
}

TEST(HostTxt, PairsInOrder) {
  const TxtPairs with_os = host_txt(0x1234, "Test Mac", Advertisement::kMacos);
  const TxtPairs want = {{"v", "6"}, {"id", "0000000000001234"}, {"os", "macos"}, {"name", "Test Mac"}};
  EXPECT_EQ(with_os, want);

  const TxtPairs no_os = host_txt(0x1234, "Test Mac", Advertisement::kNoOs);
  ASSERT_EQ(no_os.size(), 3u);
  EXPECT_EQ(no_os[2].first, "name");

  const Advertisement ad = Advertisement::host(0x1234, "Test.Mac", Advertisement::kLinux, 47802);
  EXPECT_EQ(ad.instance, "Test Mac");
  EXPECT_EQ(ad.service_type, "_sidewell._udp");
  EXPECT_EQ(ad.port, 47802);
  EXPECT_EQ(ad.full_name(), "Test Mac._sidewell._udp.local");
  EXPECT_EQ(ad.txt[2].second, "linux");
}

TEST(Txt, EncodeLimits) {
  auto ok = encode_txt({{"v", "6"}, {"b", ""}});
  ASSERT_TRUE(ok.ok());
  // 3 counts "v=6" and 2 counts "b=": the length byte leaves itself out, and an empty value still
  // gets its "=".
  const base::Bytes want = {3, 'v', '=', '6', 2, 'b', '='};
  EXPECT_EQ(*ok, want);
  EXPECT_TRUE(encode_txt({}).value().empty());

  // key + "=" + value of 256 bytes in all.
  auto long_entry = encode_txt({{"key", std::string(252, 'x')}});
  ASSERT_FALSE(long_entry.ok());
  EXPECT_EQ(long_entry.error().kind, DnsSdError::Kind::kInvalidInput);
  EXPECT_EQ(long_entry.error().text, "the TXT entry key is longer than 255 bytes");
  EXPECT_TRUE(encode_txt({{"key", std::string(251, 'x')}}).ok());

  // Each entry has 2 + 1 + 250 = 253 bytes and passes the entry limit. With its length byte it
  // takes 254, so five (1270) would fit in 1300 and the sixth makes 1524.
  TxtPairs many;
  for (int i = 0; i < 6; ++i) many.emplace_back(fmt::format("k{}", i), std::string(250, 'x'));
  auto too_long = encode_txt(many);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text, "the TXT record is too long");
}

TEST(Txt, ParseIsLenient) {
  base::Bytes record;
  auto entry = [&](const std::string& s) {
    record.push_back(static_cast<std::uint8_t>(s.size()));
    record.insert(record.end(), s.begin(), s.end());
  };
  entry("a=1");
  entry("=2");
  entry("b");
  entry("c=" + std::string(201, 'x'));
  entry("\xFF=bad utf8");
  entry("d=x=y");
  // "=2" has no key, c has a value of 201 bytes and the next entry isn't valid UTF-8, so three are
  // dropped; "b" stays with an empty value.
  EXPECT_EQ(parse_txt(record), (TxtPairs{{"a", "1"}, {"b", ""}, {"d", "x=y"}}));

  // An entry whose length runs past the end stops the walk.
  base::Bytes cut = {3, 'a', '=', '1', 9, 'b'};
  // The 9 claims nine bytes where one is left; the pair before it is kept.
  EXPECT_EQ(parse_txt(cut), (TxtPairs{{"a", "1"}}));

  base::Bytes seventeen;
  for (int i = 0; i < 17; ++i) {
    const std::string s = fmt::format("k{}=v", i);
    seventeen.push_back(static_cast<std::uint8_t>(s.size()));
    seventeen.insert(seventeen.end(), s.begin(), s.end());
  }
  EXPECT_EQ(parse_txt(seventeen).size(), 16u);
}

TEST(RecentServices, ExpiryEdges) {
  using std::chrono::seconds;
  const Clock::time_point t0{};
  const FoundService a{"a", {}, {0x7F000001, 1000}};
  const FoundService b{"b", {}, {0x7F000002, 1000}};
  const FoundService no_port{"c", {}, {0x7F000003, 0}};
  RecentServices recent;
  // Port 0 keeps c out of the list below.
  recent.note({a, no_port}, t0);
  recent.note({b}, t0 + seconds(2));
  EXPECT_EQ(recent.addresses(), (std::vector<SocketAddressV4>{a.address, b.address}));

  recent.expire(t0 + seconds(9));
  EXPECT_EQ(recent.addresses().size(), 2u);  // seen 9 s ago: still listed
  recent.expire(t0 + seconds(10));
  EXPECT_EQ(recent.addresses().size(), 2u);  // exactly 10 s: stays
  // Now a was seen 11 s ago and goes, while b, noted at 2 s, is 9 s old.
  recent.expire(t0 + seconds(11));
  EXPECT_EQ(recent.addresses(), (std::vector<SocketAddressV4>{b.address}));

  // Seeing an entry again refreshes it in place.
  recent.note({b}, t0 + seconds(11));
  // Counted from the second note, b is 9 s old; without the refresh it would be 18 s old and gone.
  recent.expire(t0 + seconds(20));
  EXPECT_EQ(recent.addresses(), (std::vector<SocketAddressV4>{b.address}));
}

TEST(RecentServices, HoldsAtMost32) {
  RecentServices recent;
  std::vector<FoundService> found;
  for (std::uint32_t i = 0; i < 40; ++i) found.push_back({"s", {}, {0x7F000000 + i, 1}});
  recent.note(found, Clock::time_point{});
  EXPECT_EQ(recent.addresses().size(), 32u);
  // The last address kept is that of entry 31, so the first 32 stay and the later ones are left
  // out.
  EXPECT_EQ(recent.addresses().back().address, 0x7F000000u + 31);
}

// Answers browses from a script: failure or a list, one per call.
class ScriptedDiscovery final : public ServiceDiscovery {
 public:
  explicit ScriptedDiscovery(std::vector<bool> fail) : fail_(std::move(fail)) {}
  Result<std::unique_ptr<Registration>> advertise(const Advertisement&) override {
    return base::Err{DnsSdError::other("not scripted")};
  }
  Result<std::vector<FoundService>> browse(std::string_view, std::chrono::milliseconds) override {
    // The test thread reads calls while the browser is still browsing, so both take this lock.
    std::lock_guard lock(mutex);
    const std::size_t n = calls++;
    if (n < fail_.size() && fail_[n]) return base::Err{DnsSdError::other(fmt::format("failure {}", n))};
    return std::vector<FoundService>{{"dev", {}, {0x7F000001, 47803}}};
  }
  std::mutex mutex;
  std::size_t calls = 0;

 private:
  std::vector<bool> fail_;
};

TEST(Browser, ReportsTheFirstOfARunOfFailures) {
  // Calls 0 to 2 fail, 3 succeeds, 4 fails and later ones succeed, being past the end of the
  // script. Two runs of failures make two lines, for failures 0 and 4.
  auto discovery = std::make_shared<ScriptedDiscovery>(std::vector<bool>{true, true, true, false, true});
  // This and lines are declared before the browser and so destroyed after it, since the callback
  // holds references to both.
  std::mutex mutex;
  std::vector<std::string> lines;
  auto browser = Browser::start(discovery, "_sw-device._udp", std::chrono::milliseconds(1),
                                std::chrono::milliseconds(1), [&](std::string_view line) {
                                  std::lock_guard lock(mutex);
                                  lines.emplace_back(line);
                                });
  ASSERT_TRUE(browser.ok());
  for (int i = 0; i < 400; ++i) {
    {
      // The inner block frees the lock before the sleep; held through it, it would block the
      // browser's next call. The wait ends after about 2 seconds even if the calls don't come.
      std::lock_guard lock(discovery->mutex);
      if (discovery->calls >= 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto addresses = (*browser)->addresses();
  // The browser goes first, so calls and lines can be read below without their locks.
  browser.value().reset();
  ASSERT_GE(discovery->calls, 6u);
  EXPECT_EQ(lines, (std::vector<std::string>{"dns-sd: cannot browse for _sw-device._udp: failure 0",
                                             "dns-sd: cannot browse for _sw-device._udp: failure 4"}));
  EXPECT_EQ(addresses, (std::vector<SocketAddressV4>{{0x7F000001, 47803}}));
}

}  // namespace
}  // namespace dns_sd
