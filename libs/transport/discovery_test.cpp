/*
 * Checks the host side of discovery in two layers: the pure functions against tables of literal
 * bytes and text, and the responder over real UDP sockets on loopback. The responder fixture runs
 * the answering loop on its own thread while the test thread plays the device, sending queries and
 * collecting answers. The two threads meet through a hand-moved clock, whose count of reads shows
 * how far the loop has come, and through an atomic stop flag. A fixture test has to call start
 * before it sends, and teardown raises the flag and joins the thread.
 */
#include "transport/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/gcc_false_positive.hpp"
#include "base/hex.hpp"
#include "transport/testing/discovery_device.hpp"

namespace transport::discovery {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using net::IpAddr;
using net::SocketAddr;
using Time = std::chrono::steady_clock::time_point;

// The empty name runs no hashing step, so its row checks the starting value alone; the other two
// check the step taken per byte.
TEST(HostId, IsFnv1a64OfTheNameBytes) {
  struct Case {
    const char* name;
    std::uint64_t id;
  };
  const Case kCases[] = {
      {"", 0xcbf29ce484222325ull},  // the offset basis
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& c : kCases) EXPECT_EQ(host_id_from_name(c.name), c.id) << c.name;
}

TEST(SanitizeHostName, CleansTrimsCutsAndFallsBack) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::string letters70(70, 'x');
  // 62 ASCII bytes, then U+20AC (3 bytes) straddling byte 64.
  const std::string straddle = std::string(62, 'a') + "\xE2\x82\xAC" + "b";
  // Some literals are split, as in "\xFF" "b", because a hex escape swallows every hex digit after
  // it and b is one. The row of 63 letters, two spaces and a b is 66 bytes long: the cut at 64
  // leaves a space at the end, so trimming has to happen after the cut too.
  const Case kCases[] = {
      {"tab between words", "  two\twords  ", "two words"},
      {"70 letters keep 64", letters70, std::string(64, 'x')},
      {"only spaces", "     ", "Sidewell host"},
      {"empty", "", "Sidewell host"},
      {"only controls", "\t\n\x7f", "Sidewell host"},
      {"cut before a 3-byte character", straddle, std::string(62, 'a')},
      {"cut then trim the end", std::string(63, 'a') + "  b", std::string(63, 'a')},
      {"Unicode white space trimmed", "\xE3\x80\x80Mac\xC2\xA0", "Mac"},
      {"C1 control becomes a space", "a\xC2\x85" "b", "a b"},
      {"invalid UTF-8 replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"already clean", "Studio Mac", "Studio Mac"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sanitize_host_name(c.in), c.out) << c.what;
}

// Nothing is trimmed at this level: the leading tab and the final space both survive as spaces,
// and the two bytes of U+009F become one space, not two.
TEST(SanitizeText, ReplacesEachControlCharacterWithASpace) {
  EXPECT_EQ(sanitize_text("\ta\x7f" "b\xC2\x9F "), " a b  ");
}

TEST(HostLanguage, ParseAndFromSystem) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // "en_US" is refused here because only from_system reads the underscore as a hyphen.
  const Case kCases[] = {
      {"de", true},       {"pt-BR", true},  {"zh-Hant-TW", true}, {"es-419", true},
      {"e", false},       {"english", false}, {"en-", false},     {"en--US", false},
      {"-en", false},     {"12-AB", false},   {"en-abcdefghi", false}, {"en_US", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(HostLanguage::parse(c.text).has_value(), c.accepted) << c.text;

  // The parts add up to 2+1+8+1+8+1+8+1+5 = 35 bytes. The last part has room for three more
  // letters, so adding one can fail only on the total length.
  const std::string tag35 = "en-" + std::string(8, 'a') + "-" + std::string(8, 'b') + "-" +
                            std::string(8, 'c') + "-" + std::string(5, 'd');
  ASSERT_EQ(tag35.size(), 35u);
  EXPECT_TRUE(HostLanguage::parse(tag35));
  EXPECT_FALSE(HostLanguage::parse(tag35 + "e"));

  EXPECT_EQ(HostLanguage::from_system(" en_US ")->tag(), "en-US");
  EXPECT_EQ(HostLanguage::from_system("zh_Hant_TW")->tag(), "zh-Hant-TW");
  // The part before the hyphen is "C.UTF", which is not two or three letters.
  EXPECT_FALSE(HostLanguage::from_system("C.UTF-8"));
}

// Numbers travel high byte first: 47800 is 0xbab8 and appears as ba, then b8. A stream port of 0
// is still written, so the name length stays at a fixed offset.
TEST(EncodeReply, Layout) {
  const auto bytes = encode_reply({"Mac", 0x0102030405060708ull, 47800, 0});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(base::to_hex(*bytes),
            "53574452"          // "SWDR"
            "0006"              // version
            "0102030405060708"  // host id
            "bab8"              // control port 47800
            "0000"              // stream port
            "03"                // name length
            "4d6163");          // "Mac"
}

// The table's strings, destroyed at the end, are read as unset (std::string).
SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
TEST(EncodeReply, RefusesWhatCannotBeAnnounced) {
  struct Case {
    const char* what;
    HostAnnouncement announcement;
    std::string error;
  };
  // The bytes C2 80 are valid UTF-8 for a control character, while C0 80 is an overlong form that
  // UTF-8 forbids; the two rows are refused for different reasons with the same text.
  const Case kCases[] = {
      {"empty name", {"", 1, 47800, 0}, "invalid value in field `host name`"},
      {"tab in name", {"a\tb", 1, 47800, 0}, "invalid value in field `host name`"},
      {"C1 control in name", {"a\xC2\x80", 1, 47800, 0}, "invalid value in field `host name`"},
      {"invalid UTF-8", {"a\xC0\x80", 1, 47800, 0}, "invalid value in field `host name`"},
      {"65 bytes", {std::string(65, 'n'), 1, 47800, 0}, "length 65 exceeds the maximum of 64"},
      {"no port", {"Mac", 1, 0, 0}, "invalid value in field `host ports`"},
      // The name is tested before the ports.
      {"bad name and no port", {"", 1, 0, 0}, "invalid value in field `host name`"},
  };
  for (const auto& c : kCases) {
    const auto r = encode_reply(c.announcement);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  EXPECT_TRUE(encode_reply({"x", 1, 47800, 0}).ok());
}
SW_GCC_FALSE_POSITIVE_END

TEST(EncodeReply, SixtyFourByteNameIsAnnounced) {
  // One port is enough, here the stream port. The fixed part is 4+2+8+2+2+1 = 19 bytes, and a name
  // of exactly 64 bytes is still within the limit.
  const auto r = encode_reply({std::string(64, 'n'), 1, 0, 47801});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 19u + 64u);
}

TEST(EncodeDetails, Layout) {
  EXPECT_EQ(base::to_hex(encode_details(0x1122334455667788ull,
                                        {HostLanguage::parse("pt-BR"), OperatingSystem::MacOs})),
            "53574449"          // "SWDI"
            "0006"              // version
            "1122334455667788"  // host id
            "02"                // macOS + 1
            "05"                // language length
            "70742d4252");      // "pt-BR"
  // No language and no operating system: both bytes 0.
  EXPECT_EQ(base::to_hex(encode_details(1, {})), "5357444900060000000000000001" "00" "00");
}

TEST(BroadcastTargets, FromInterfaceListing) {
  // The parse result is dereferenced unchecked, so each literal passed in has to be a valid
  // address.
  const auto ip = [](const char* s) { return *IpAddr::parse(s); };
  const SocketAddr limited{ip("255.255.255.255"), 47803};
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> interfaces;
    std::vector<SocketAddr> targets;
  };
  const std::vector<Case> kCases = {
      {"nothing listed", {}, {limited}},
      {"only loopback", {{ip("127.0.0.1"), ip("255.0.0.0"), std::nullopt, true}}, {limited}},
      {"two addresses on one subnet",
       {{ip("10.1.2.3"), ip("255.255.255.0"), ip("10.1.2.255"), true},
        {ip("10.1.2.4"), ip("255.255.255.0"), ip("10.1.2.255"), true}},
       {limited, {ip("10.1.2.255"), 47803}}},
      {"broadcast computed from the netmask",
       {{ip("172.16.5.9"), ip("255.255.240.0"), std::nullopt, std::nullopt}},
       {limited, {ip("172.16.15.255"), 47803}}},
      {"reported 0.0.0.0 is computed instead",
       {{ip("10.0.0.7"), ip("255.0.0.0"), ip("0.0.0.0"), true}},
       {limited, {ip("10.255.255.255"), 47803}}},
      {"/31 and /32 without broadcast are skipped",
       {{ip("10.0.0.1"), ip("255.255.255.254"), std::nullopt, true},
        {ip("10.0.0.9"), ip("255.255.255.255"), std::nullopt, true}},
       {limited}},
      {"down and IPv6 are skipped",
       {{ip("10.0.0.1"), ip("255.0.0.0"), std::nullopt, false},
        {ip("fe80::1"), ip("ffff:ffff:ffff:ffff::"), std::nullopt, true}},
       {limited}},
      {"limited broadcast reported by an interface is not repeated",
       {{ip("10.0.0.1"), ip("255.0.0.0"), ip("255.255.255.255"), true}},
       {limited}},
  };
  // Whole vectors are compared, so the order of the targets and any repetition count as well.
  for (const auto& c : kCases) EXPECT_EQ(broadcast_targets_from(47803, c.interfaces), c.targets) << c.what;
}

// The interfaces differ from machine to machine, so only properties that hold on each of them are
// checked.
TEST(BroadcastTargets, ListsThisMachineWithoutSending) {
  const auto targets = broadcast_targets(47803);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.front(), (SocketAddr{IpAddr::v4(255, 255, 255, 255), 47803}));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_TRUE(targets[i].ip.is_v4());
    EXPECT_NE(targets[i].ip.bytes()[0], 127);
    EXPECT_EQ(targets[i].port, 47803);
    // Compares each target with all those before it, which covers every pair once.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(targets[i], targets[j]);
  }
}

TEST(RateLimiter, BurstOf32ThenSixteenPerSecond) {
  const Time t0{};
  RateLimiter limit(t0);
  int answered = 0;
  // The bool adds 0 or 1, and time stands still, so no token comes back during the burst.
  for (int i = 0; i < 40; ++i) answered += limit.try_take(t0);
  EXPECT_EQ(answered, 32);
  // 62 ms at 16 per second is 0.992 of a token. The refused call keeps that fraction, and the next
  // 0.5 ms adds the missing 0.008.
  EXPECT_FALSE(limit.try_take(t0 + 62ms));     // not yet a whole token
  EXPECT_TRUE(limit.try_take(t0 + 62500us));   // 1/16 s after the burst
  EXPECT_FALSE(limit.try_take(t0 + 62500us));  // and one right after it is not
  // A long pause refills only up to the burst.
  int after_pause = 0;
  // An hour would be worth 57600 tokens without the cap.
  for (int i = 0; i < 40; ++i) after_pause += limit.try_take(t0 + 1h);
  EXPECT_EQ(after_pause, 32);
}

// A clock the test moves by hand; it counts how often the responder read it,
// which is once at start and once per well-formed query.
class ManualClock {
 public:
  // Called on the responder's thread. Counting and reading the time under one lock means that a
  // test which has seen the count also knows which time was handed out.
  Time now() {
    std::lock_guard lock(mu_);
    ++reads_;
    cv_.notify_all();
    return now_;
  }
  // Wakes nobody, because waiters wait for the count of reads and not for the time.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The count runs from construction, so n includes the read at start. Reads that came before the
  // call are counted too, and the answer is false if n is not reached within 5 s.
  bool wait_reads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return reads_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_{};  // guarded by mu_
  int reads_ = 0;  // guarded by mu_
};

class ResponderTest : public ::testing::Test {
 protected:
  // Both sockets bind port 0 and get a free port from the system, so the address to send to has to
  // be asked for afterwards.
  void start(HostAnnouncement announcement, HostDetails details) {
    auto r = Responder::bind({IpAddr::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(r.ok()) << r.error().text;
    responder_.emplace(std::move(*r));
    address_ = *responder_->local_addr();
    auto c = udp::UdpSocket::bind({IpAddr::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(c.ok());
    client_.emplace(std::move(*c));
    // The announcement and details are captured by copy, since start returns while the thread
    // still uses them.
    thread_ = std::thread([this, announcement, details] {
      result_ = responder_->run(
          announcement, details,
          [this] {
            // Counts only the calls that see the flag, so a test can tell that the loop ended at
            // the first one.
            if (!stop_.load()) return false;
            ++asked_after_stop_;
            return true;
          },
          [this] { return clock_.now(); });
    });
    // The first read comes once run has accepted the announcement, so the loop is under way when
    // start returns.
    ASSERT_TRUE(clock_.wait_reads(1));
  }
  void TearDown() override {
    // The flag has to be raised before the join, or the loop would never end. The thread may
    // already be joined by the test, or never started if a bind failed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void send(std::string_view datagram) { ASSERT_TRUE(client_->send_to(base::as_bytes(datagram), address_).ok()); }

  // The answers that have come: the first may take up to 2 s, every later
  // one is already queued (loopback delivers as it sends).
  std::vector<base::Bytes> drain() {
    std::vector<base::Bytes> out;
    // Larger than any answer: a reply has at most 19 + 64 = 83 bytes, and details at most 16 + 35
    // = 51.
    std::array<std::uint8_t, 512> buf{};
    (void)client_->set_read_timeout(2s);
    // Ends at the first receive that fails, which is how the time-out closes the list.
    while (auto got = client_->recv_from(buf)) {
      out.emplace_back(buf.begin(), buf.begin() + got->first);
      (void)client_->set_read_timeout(20ms);
    }
    return out;
  }

  ManualClock clock_;
  std::optional<Responder> responder_;
  std::optional<udp::UdpSocket> client_;
  SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_after_stop_{0};
  std::thread thread_;
  // Written by the responder's thread without a lock, so it may be read only after the join.
  std::optional<base::Result<void, ProtocolError>> result_;
};

TEST_F(ResponderTest, AnswersBothQueryKindsFieldForField) {
  start({"Studio Mac", 0xfeedfacecafebeefull, 47800, 47801},
        {HostLanguage::parse("de-CH"), OperatingSystem::MacOs});
  // The sv suffix keeps the zero byte; converted from a plain pointer, the text would end before
  // it.
  send("SWDQ\x00\x06"sv);
  send("SWDD\xff\xff"sv);  // the version bytes are not examined
  // One read at start and one for each of the two queries.
  ASSERT_TRUE(clock_.wait_reads(3));
  const auto answers = drain();
  ASSERT_EQ(answers.size(), 2u);

  const auto reply = testing::decode_reply(answers[0]);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->host_name, "Studio Mac");
  EXPECT_EQ(reply->host_id, 0xfeedfacecafebeefull);
  EXPECT_EQ(reply->control_port, 47800);
  EXPECT_EQ(reply->stream_port, 47801);

  const auto details = testing::decode_details(answers[1]);
  ASSERT_TRUE(details.ok()) << details.error().text();
  // The 2 is the byte as sent, MacOs + 1.
  EXPECT_EQ(*details, (testing::HostDetailsReply{0xfeedfacecafebeefull, 2, "de-CH"}));
}

TEST_F(ResponderTest, IgnoresQueriesOfTheWrongLengthOrMagic) {
  start({"Mac", 7, 47800, 0}, {});
  // These vary one thing at a time: length, magic and letter case. "SWDR" is the magic of the
  // responder's own replies, which it must not answer.
  const std::string_view kIgnored[] = {
      "SWDQ\x00"sv,          // 5 bytes
      "SWDQ\x00\x06\x00"sv,  // 7 bytes
      "SWDQ\x00\x06\x00\x00\x00"sv,
      "SWDX\x00\x06"sv,
      "swdq\x00\x06"sv,
      "SWDR\x00\x06"sv,
      ""sv,
  };
  for (auto q : kIgnored) send(q);
  // A good query last: answers come back in order, so it is the only one.
  send("SWDQ\x00\x06"sv);
  const auto answers = drain();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(testing::decode_reply(answers[0]).ok());
}

TEST_F(ResponderTest, EachKindAnswers32OfABurstThenOneEverySixteenthSecond) {
  start({"Mac", 7, 47800, 0}, {});
  // The clock stands still, so nothing refills. With one bucket shared by both kinds, the second
  // loop would get no answers at all.
  for (int i = 0; i < 40; ++i) send("SWDQ\x00\x06"sv);
  for (int i = 0; i < 40; ++i) send("SWDD\x00\x06"sv);
  // The last query is over the limit, so once it is read every answer has
  // been sent.
  ASSERT_TRUE(clock_.wait_reads(1 + 80));
  int replies = 0, details = 0;
  for (const auto& a : drain()) {
    // Each answer goes through both decoders, and the one that accepts it adds one to its count.
    replies += testing::decode_reply(a).ok();
    details += testing::decode_details(a).ok();
  }
  EXPECT_EQ(replies, 32);
  EXPECT_EQ(details, 32);

  // A sixteenth of a second buys exactly one token. The clock moves before the query is sent,
  // because the responder reads it when the query arrives; of the two queries that follow, the
  // second finds the bucket empty.
  clock_.advance(62500us);
  send("SWDQ\x00\x06"sv);
  ASSERT_TRUE(clock_.wait_reads(82));
  send("SWDQ\x00\x06"sv);
  ASSERT_TRUE(clock_.wait_reads(83));
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(ResponderTest, StopsWithinOneReadTimeOut) {
  start({"Mac", 7, 47800, 0}, {});
  const auto asked = std::chrono::steady_clock::now();
  stop_ = true;
  // Joined here and not left to teardown, so that the counter and the result are final when they
  // are read.
  thread_.join();
  // It asks between reads and ends at the first stop it sees; the time is
  // one read time-out plus however busy the machine is.
  EXPECT_EQ(asked_after_stop_.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->ok());
}

TEST(Responder, AnnouncementThatCannotBeEncodedEndsRunAtOnce) {
  auto responder = Responder::bind({IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(responder.ok());
  // Runs on the test's own thread with a stop test that never says stop, so the call returns only
  // because both ports are 0.
  const auto r = responder->run({"Mac", 7, 0, 0}, {}, [] { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid value in field `host ports`");
}

TEST(Responder, BindFailureIsReported) {
  // The first responder stays alive to the end of the test and so keeps its port taken for the
  // second bind.
  auto first = Responder::bind({IpAddr::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(first.ok());
  const auto taken = first->local_addr();
  ASSERT_TRUE(taken.ok());
  const auto second = Responder::bind(*taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code, EADDRINUSE);
}

}  // namespace
}  // namespace transport::discovery
