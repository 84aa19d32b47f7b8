#include "host_app/view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_app/testing/files.hpp"

namespace host_app::view {
namespace {

using devices::Link;
using problem::Kind;
using problem::Problem;
namespace n = session::notification;

TEST(ViewTest, ProblemViewHasKindAndTheFlagOnlyForAVersionMismatch) {
  for (Kind kind : problem::kAllKinds) {
    if (kind == Kind::VersionMismatch) continue;
    const Problem p(kind, "message");
    EXPECT_EQ(problem_view(p), (ProblemView{std::string(problem::kind_word(kind)), std::nullopt}));
    EXPECT_EQ(to_json(problem_view(p)).dump(),
              "{\"kind\":\"" + std::string(problem::kind_word(kind)) + "\",\"deviceIsOlder\":null}");
  }
  EXPECT_EQ(to_json(problem_view(Problem::version_mismatch(true))).dump(),
            R"j({"kind":"versionMismatch","deviceIsOlder":true})j");
  EXPECT_EQ(to_json(problem_view(Problem::version_mismatch(false))).dump(),
            R"j({"kind":"versionMismatch","deviceIsOlder":false})j");
}

TEST(ViewTest, NotificationJsonOfEachKind) {
  struct Case {
    session::Notification notification;
    const char* json;
  };
  const Case kCases[] = {
      {n::Connected{"Tab", Link::Wifi},
       R"j({"kind":"connected","title":"Connected","text":"Connected to Tab by Wi-Fi","problem":null,)j"
       R"j("device":"Tab","link":"wifi","code":null,"attemptsLeft":null})j"},
      {n::Switched{"Tab", Link::Adb},
       R"j({"kind":"switched","title":"Connection changed","text":"Switched to adb (Tab)","problem":null,)j"
       R"j("device":"Tab","link":"adb","code":null,"attemptsLeft":null})j"},
      {n::Disconnected{"Tab"},
       R"j({"kind":"disconnected","title":"Disconnected","text":"Disconnected from Tab","problem":null,)j"
       R"j("device":"Tab","link":null,"code":null,"attemptsLeft":null})j"},
      {n::ConnectFailed{"Tab", Problem::version_mismatch(true)},
       R"j({"kind":"connectFailed","title":"Could not connect","text":"Tab has an older version of KIVORA than )j"
       R"j(this computer. Update KIVORA on Tab.","problem":{"kind":"versionMismatch","deviceIsOlder":true},)j"
       R"j("device":"Tab","link":null,"code":null,"attemptsLeft":null})j"},
      {n::ConnectFailed{"Tab", Problem(Kind::Lost, "reset")},
       R"j({"kind":"connectFailed","title":"Could not connect","text":"Tab could not start: reset",)j"
       R"j("problem":{"kind":"lost","deviceIsOlder":null},"device":"Tab","link":null,"code":null,"attemptsLeft":null})j"},
      {n::PairingCode{"123 456", "Tab"},
       R"j({"kind":"pairingCode","title":"Pairing code","text":"Enter 123 456 on Tab to pair it with this computer",)j"
       R"j("problem":null,"device":"Tab","link":null,"code":"123 456","attemptsLeft":null})j"},
      {n::PairingCode{"123 456", std::nullopt},
       R"j({"kind":"pairingCode","title":"Pairing code","text":"Enter 123 456 on the device you want to pair",)j"
       R"j("problem":null,"device":null,"link":null,"code":"123 456","attemptsLeft":null})j"},
      {n::Paired{"Tab"},
       R"j({"kind":"paired","title":"Paired","text":"Tab is paired with this computer","problem":null,)j"
       R"j("device":"Tab","link":null,"code":null,"attemptsLeft":null})j"},
      {n::KeyChanged{"Tab"},
       R"j({"kind":"keyChanged","title":"Device identity changed","text":"Tab has a new key. If KIVORA was )j"
       R"j(reinstalled on it, pair it again; if not, do not pair it","problem":{"kind":"keyChanged",)j"
       R"j("deviceIsOlder":null},"device":"Tab","link":null,"code":null,"attemptsLeft":null})j"},
      {n::WrongCode{"Tab", 2},
       R"j({"kind":"wrongCode","title":"Wrong pairing code","text":"Tab used a wrong code; 2 attempts left",)j"
       R"j("problem":null,"device":"Tab","link":null,"code":null,"attemptsLeft":2})j"},
  };
  for (const auto& c : kCases) EXPECT_EQ(json_text(notification_view(c.notification)), c.json);
}

// The files the page's schema tests read: what this serialiser writes, byte for byte.
TEST(ViewTest, GoldenNotificationsByteForByte) {
  struct Case {
    const char* file;
    session::Notification notification;
  };
  const Case kCases[] = {
      {"notification_pairing_code.json", n::PairingCode{"123 456", "Tab"}},
      {"notification_pairing_code_no_device.json", n::PairingCode{"123 456", std::nullopt}},
      {"notification_connect_failed.json", n::ConnectFailed{"Tab", Problem::version_mismatch(false)}},
      {"notification_wrong_code.json", n::WrongCode{"Tab", 0}},
      {"notification_switched.json", n::Switched{"Tab", Link::Usb}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const auto path = std::filesystem::path(SIDEWELL_SOURCE_DIR) / "libs/host_app/testdata" / c.file;
    const auto golden = testing::read_file(path);
    ASSERT_TRUE(golden.has_value()) << path;
    EXPECT_EQ(json_text(notification_view(c.notification)) + "\n", *golden);
  }
}

TEST(ViewTest, NamesAreWrittenAsTextAndBadBytesDoNotFail) {
  EXPECT_EQ(json_text(notification_view(n::Paired{"Tab \"2\"\n</script>"})),
            R"j({"kind":"paired","title":"Paired","text":"Tab \"2\"\n</script> is paired with this computer",)j"
            R"j("problem":null,"device":"Tab \"2\"\n</script>","link":null,"code":null,"attemptsLeft":null})j");
  EXPECT_EQ(notification_view(n::Disconnected{"T\xFF"}).device, "T\xFF");
  EXPECT_EQ(json_text(notification_view(n::Disconnected{"T\xFF"})),
            "{\"kind\":\"disconnected\",\"title\":\"Disconnected\",\"text\":\"Disconnected from T\xEF\xBF\xBD\","
            "\"problem\":null,\"device\":\"T\xEF\xBF\xBD\",\"link\":null,\"code\":null,\"attemptsLeft\":null}");
}

}  // namespace
}  // namespace host_app::view
