#include "host_app/settings.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "host_app/files.hpp"
#include "host_app/testing/files.hpp"

namespace host_app::files {
namespace {

using host_app::testing::device_key;
using host_app::testing::read_file;
using host_app::testing::TempFolder;
using host_app::testing::write_file;
using host_core::stream_choice::FrameRateChoice;
using host_core::stream_choice::VideoChoice;
using protocol::Codec;

constexpr std::string_view kHead = "# Sidewell settings, written by the app.\nallow_input=true\n";

const std::string kA = device_key(0xA1).to_hex();
const std::string kB = device_key(0xB2).to_hex();

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  return text;
}

std::string head_with(std::string_view lines) { return std::string(kHead) + std::string(lines); }

// "device.<id>.<field>=<value>\n"
std::string line(const std::string& id, std::string_view field, std::string_view value) {
  return "device." + id + "." + std::string(field) + "=" + std::string(value) + "\n";
}

TEST(Settings, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // to_text of what was read
  };
  const Case cases[] = {
      {"an empty file", "", head_with("")},
      {"comments only", "# one\n   # two\n#\n", head_with("")},
      {"allow_input in capitals is ignored", "allow_input=FALSE\n", head_with("")},
      {"allow_input of another word is ignored", "allow_input=no\n", head_with("")},
      {"spaces around the equals sign and the value", "allow_input =   false \n",
       "# Sidewell settings, written by the app.\nallow_input=false\n"},
      {"a later line replaces an earlier one", "allow_input=false\nallow_input=true\n", head_with("")},
      {"CRLF line ends", "allow_input=false\r\n" + line(kA, "favorite", "true\r"),
       "# Sidewell settings, written by the app.\nallow_input=false\n" + line(kA, "favorite", "true")},
      {"an upper-case id is read and written in lower case", line(upper(kA), "favorite", "true"),
       head_with(line(kA, "favorite", "true"))},
      {"an id of 63 characters", line(kA.substr(1), "favorite", "true"), head_with("")},
      {"an id of 65 characters", line(kA + "a", "favorite", "true"), head_with("")},
      {"an id with a character that is not hex", line("g" + kA.substr(1), "favorite", "true"), head_with("")},
      {"a key without a field", "device." + kA + "=true\n", head_with("")},
      {"a line without an equals sign", "device." + kA + ".favorite true\n", head_with("")},
      {"a field name not in the table makes no profile", line(kA, "colour", "blue"), head_with("")},
      {"a dotted field name is not in the table", line(kA, "nick.name", "x"), head_with("")},
      {"other lines still count", line(kA, "colour", "blue") + line(kA, "favorite", "true"),
       head_with(line(kA, "favorite", "true"))},
      {"defaults in both maps write nothing",
       line(kA, "orientation", "ask") + line(kA, "follow_rotation", "false") + line(kA, "favorite", "false") +
           line(kA, "video", "auto") + line(kA, "frame_rate", "auto"),
       head_with("")},
      {"orientation words are exact", line(kA, "orientation", "Portrait") + line(kA, "follow_rotation", "yes"),
       head_with("")},
      {"decoders are trimmed and written in codec order", line(kA, "decoders", "hevc, h264"),
       head_with(line(kA, "decoders", "h264,hevc"))},
      {"decoders naming a codec twice", line(kA, "decoders", "h264,h264"), head_with("")},
      {"decoders ending with a comma", line(kA, "decoders", "h264,"), head_with("")},
      {"decoders with a word that is not a codec", line(kA, "decoders", "h264,vp9"), head_with("")},
      {"empty decoders", line(kA, "decoders", ""), head_with("")},
      {"a discovery id with upper-case digits", line(kA, "discovery_id", "00AB00CD00EF0011"),
       head_with(line(kA, "discovery_id", "00ab00cd00ef0011"))},
      {"a discovery id of 15 digits", line(kA, "discovery_id", "00ab00cd00ef001"), head_with("")},
      {"a discovery id of 17 digits", line(kA, "discovery_id", "00ab00cd00ef00112"), head_with("")},
      {"a panel", line(kA, "panel", "2732x2048"), head_with(line(kA, "panel", "2732x2048"))},
      {"panels out of bounds or form",
       line(kA, "panel", "0x2048") + line(kA, "panel", "2732x8193") + line(kA, "panel", "2732X2048") +
           line(kA, "panel", "2732 x 2048") + line(kA, "panel", "+2732x2048"),
       head_with("")},
      {"last_connected one below the first second", line(kA, "last_connected", "1577836799"), head_with("")},
      {"last_connected at the first second", line(kA, "last_connected", "1577836800"),
       head_with(line(kA, "last_connected", "1577836800"))},
      {"last_connected at the last second", line(kA, "last_connected", "4102444800"),
       head_with(line(kA, "last_connected", "4102444800"))},
      {"last_connected one above the last second", line(kA, "last_connected", "4102444801"), head_with("")},
      {"a nickname keeps an equals sign", line(kA, "nickname", " a=b "), head_with(line(kA, "nickname", "a=b"))},
      {"an empty nickname is ignored", line(kA, "nickname", "Desk") + line(kA, "nickname", ""),
       head_with(line(kA, "nickname", "Desk"))},
      {"a nickname of 41 characters", line(kA, "nickname", std::string(41, 'n')), head_with("")},
      {"a nickname with a NUL", line(kA, "nickname", std::string("a\0b", 3)), head_with("")},
      {"a serial with a space inside", line(kA, "usb_serial", "R52N 80"), head_with("")},
      {"a model of 81 characters", line(kA, "model", std::string(81, 'm')), head_with("")},
      {"frame rates other than 60 and 30", line(kA, "frame_rate", "45") + line(kA, "frame_rate", "060"),
       head_with("")},
      {"link words are exact", line(kA, "last_link", "WiFi"), head_with("")},
      {"a line of binary bytes between good ones",
       line(kA, "favorite", "true") + std::string("\x00\x01\xFE=\xFF\x80\n", 7) + line(kB, "favorite", "true"),
       head_with(line(kA, "favorite", "true") + line(kB, "favorite", "true"))},
      {"every field, in the table's order, orientation first",
       line(kB, "favorite", "true") + line(kA, "last_link", "adb") + line(kA, "last_connected", "1700000000") +
           line(kA, "panel", "2732x2048") + line(kA, "model", "iPad Pro") + line(kA, "usb_serial", "R52N80ABC") +
           line(kA, "discovery_id", "1122334455667788") + line(kA, "decoders", "av1,h264") +
           line(kA, "frame_rate", "30") + line(kA, "video", "hevc") + line(kA, "favorite", "true") +
           line(kA, "nickname", "Studio") + line(kA, "follow_rotation", "true") +
           line(kA, "orientation", "portrait") + line(kB, "orientation", "landscape"),
       head_with(line(kA, "orientation", "portrait") + line(kA, "follow_rotation", "true") +
                 line(kA, "nickname", "Studio") + line(kA, "favorite", "true") + line(kA, "video", "hevc") +
                 line(kA, "frame_rate", "30") + line(kA, "decoders", "h264,av1") +
                 line(kA, "discovery_id", "1122334455667788") + line(kA, "usb_serial", "R52N80ABC") +
                 line(kA, "model", "iPad Pro") + line(kA, "panel", "2732x2048") +
                 line(kA, "last_connected", "1700000000") + line(kA, "last_link", "adb") +
                 line(kB, "orientation", "landscape") + line(kB, "favorite", "true"))},
  };
  for (const auto& c : cases) {
    const Settings read = Settings::parse(c.text);
    EXPECT_EQ(read.to_text(), c.want) << c.name;
    EXPECT_EQ(Settings::parse(read.to_text()), read) << c.name << ": written back, it reads the same";
  }
}

TEST(Settings, AtMost256DevicesAreReadCountingEveryWellFormedId) {
  const auto id = [](int n) { return fmt::format("{:064x}", n + 1); };
  // The first id has only a line the table does not know: it still counts.
  std::string text = line(id(0), "colour", "blue");
  for (int n = 1; n <= 256; ++n) text += line(id(n), "favorite", "true");
  // Ids met before keep being read after the limit was reached.
  text += line(id(1), "nickname", "Late");
  text += line(id(256), "nickname", "Too many");

  const Settings read = Settings::parse(text);
  EXPECT_EQ(read.profiles.size(), 255u);
  EXPECT_EQ(read.profiles.count(id(0)), 0u);
  EXPECT_EQ(read.profiles.count(id(256)), 0u) << "the 257th id is ignored whole";
  ASSERT_EQ(read.profiles.count(id(1)), 1u);
  EXPECT_EQ(read.profiles.at(id(1)).nickname, "Late");
  EXPECT_TRUE(read.profiles.at(id(255)).favorite);
}

Settings full_settings() {
  Settings s;
  s.allow_input = false;
  s.orientations[kB] = {true, protocol::orientation::Orientation::Landscape};
  auto& p = s.profiles[kA];
  p.nickname = "Kitchen \xE2\x80\x94 iPad";
  p.favorite = true;
  p.video = VideoChoice::Codec(Codec::Av1);
  p.frame_rate = FrameRateChoice::Fixed(60);
  p.decoders = protocol::CodecSet::of({Codec::Hevc});
  p.discovery_id = 0xF;
  p.usb_serial = "r52n80abc";
  p.model = "Pixel Tablet";
  p.panel = profiles::PanelSize{2560, 1600};
  p.last_connected = 1'577'836'800;
  p.last_link = devices::Link::Wifi;
  return s;
}

TEST(Settings, SavingTwiceWritesTheSameBytesThatReadBackTheSame) {
  TempFolder folder;
  const auto path = folder / "settings.ini";
  const Settings settings = full_settings();
  ASSERT_TRUE(write_replacing(path, settings.to_text(), {}).ok());
  const auto first = read_file(path);
  ASSERT_TRUE(write_replacing(path, settings.to_text(), {}).ok());
  EXPECT_EQ(read_file(path), first);
  EXPECT_EQ(Settings::load(path), settings);
  EXPECT_THAT(*first, ::testing::HasSubstr(line(kA, "discovery_id", "000000000000000f")));
}

TEST(Settings, LoadGivesDefaultsForWhatItCannotRead) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
  };
  const Case cases[] = {
      {"a missing file", std::nullopt},
      {"not UTF-8", "allow_input=false\n" + line(kA, "nickname", "caf\xE9")},
      {"larger than 16 MiB", "allow_input=false\n" + std::string(kMaxSettingsBytes, '#')},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    if (c.bytes) write_file(folder / "settings.ini", *c.bytes);
    EXPECT_EQ(Settings::load(folder / "settings.ini"), Settings{}) << c.name;
  }
  {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "settings.ini").c_str(), 0600), 0);
    EXPECT_EQ(Settings::load(folder / "settings.ini"), Settings{}) << "a pipe in its place is not waited on";
  }
  TempFolder folder;
  write_file(folder / "settings.ini", "allow_input=false\r\n" + std::string(1 << 20, 'x') + "\n" +
                                          line(kA, "nickname", std::string(1 << 20, 'n')) +
                                          line(kA, "favorite", "true"));
  const Settings read = Settings::load(folder / "settings.ini");
  EXPECT_FALSE(read.allow_input);
  ASSERT_EQ(read.profiles.count(kA), 1u);
  EXPECT_EQ(read.profiles.at(kA).nickname, std::nullopt) << "a 1 MB nickname is skipped";
  EXPECT_TRUE(read.profiles.at(kA).favorite);
}

TEST(Settings, AnUnusableFileIsSetAsideBeforeDefaultsCanReplaceIt) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // empty: no file
    std::optional<std::string> reason;                      // none: left where it is
  };
  const Case cases[] = {
      {"a missing file", {}, std::nullopt},
      {"a usable file", [](const auto& path) { write_file(path, "allow_input=false\n"); }, std::nullopt},
      {"not UTF-8", [](const auto& path) { write_file(path, "allow_input=false\n\xC0\xAF\n"); },
       "it is not UTF-8 text"},
      {"larger than 16 MiB", [](const auto& path) { write_file(path, std::string(kMaxSettingsBytes + 1, '#')); },
       "it is larger than 16 MiB"},
      {"a folder in its place", [](const auto& path) { std::filesystem::create_directories(path / "x"); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto path = folder / "settings.ini";
    const auto bad = folder / "settings.ini.bad";
    if (c.make) c.make(path);
    const bool existed = std::filesystem::exists(path);
    auto set_aside = Settings::set_aside_unusable(path);
    ASSERT_TRUE(set_aside.ok()) << set_aside.error().text();
    if (!c.reason) {
      EXPECT_EQ(*set_aside, std::nullopt);
      EXPECT_EQ(std::filesystem::exists(path), existed);
      EXPECT_FALSE(std::filesystem::exists(bad));
      continue;
    }
    ASSERT_TRUE(set_aside->has_value());
    EXPECT_EQ((*set_aside)->kept_as, bad);
    EXPECT_EQ((*set_aside)->log_line,
              fmt::format("app: cannot read the settings in {} ({}); they are kept as {}, and the app starts "
                          "with default settings",
                          path.string(), *c.reason, bad.string()));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(bad));
  }
}

TEST(Settings, AFileThatCannotBeSetAsideIsLeftAndReported) {
  TempFolder folder;
  const auto path = folder / "settings.ini";
  write_file(path, "\xFF");
  std::filesystem::create_directories(folder / "settings.ini.bad" / "in-the-way");
  auto set_aside = Settings::set_aside_unusable(path);
  ASSERT_FALSE(set_aside.ok());
  EXPECT_THAT(set_aside.error().text(),
              ::testing::StartsWith(fmt::format("cannot read the settings in {} (it is not UTF-8 text), and "
                                                "cannot keep them aside (",
                                                path.string())));
  EXPECT_EQ(read_file(path), "\xFF");
}

TEST(CodecsText, CodecOrderJoinedByCommas) {
  EXPECT_EQ(codecs_text(*protocol::CodecSet::of({Codec::Av1, Codec::H264})), "h264,av1");
  EXPECT_EQ(codecs_text(*protocol::CodecSet::of({Codec::Hevc, Codec::Av1, Codec::H264})), "h264,hevc,av1");
  EXPECT_EQ(codecs_text(*protocol::CodecSet::of({Codec::Hevc})), "hevc");
}

}  // namespace
}  // namespace host_app::files
