/*
 * Tests the command line from both ends: lists of words go through Cli::parse_args and must give
 * either a whole parsed command or an error with a set kind and text. Accepted serve lines are
 * compared as complete values, built by serving() from serve_defaults() plus one edit, so a
 * setting that changes unasked fails the case as well. Help output is compared byte for byte with
 * text files that golden() reads from testdata. A last test checks the words printed for the
 * choices and the codec order each codec choice stands for.
 */
#include "macos_host/cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace macos_host::cli {
namespace {

using Kind = ParseError::Kind;
using protocol::Codec;
using transport::net::SocketAddr;

// The parser expects the program name first, as in argv, so it is put in front here and the cases
// list just what follows it. An empty list becomes the program name alone, which is the "no
// subcommand" case. The list is taken by value, so the insert leaves the caller's words unchanged.
std::vector<std::string> command_line(std::vector<std::string> words) {
  words.insert(words.begin(), "macos-host");
  return words;
}

// Every serve setting as this system uses it, written out in full.
ServeArgs serve_defaults(const std::string& metrics_dir) {
  // Each value is assigned here rather than left to the struct's own initialisers: a default
  // changed there would otherwise change the expected value along with the parsed one, and the
  // tests would still pass.
  ServeArgs a;
  a.listen = *SocketAddr::parse("0.0.0.0:47800");
  // This field is optional, unlike `listen`: `--mux-listen off` leaves it empty, while `--listen
  // off` is an error.
  a.mux_listen = *SocketAddr::parse("127.0.0.1:47801");
  a.discovery = Toggle::On;
  a.usb = Toggle::On;
  a.usb_devices = {};
  a.input = InputChoice::On;
  a.monitor = MonitorChoice::index(0);
  a.source = PictureSource::Monitor;
  a.bitrate_kbps = 20000;
  // The floor has to stay at or below bitrate_kbps. With these defaults a line that sets just the
  // floor may go up to 20000; 30000 is refused.
  a.min_bitrate_kbps = 1000;
  a.max_fps = 60;
  a.device_governor = Toggle::On;
  a.max_devices = 4;
  a.fec = transport::fec::FecMode::automatic();
  a.codec = CodecChoice::Auto;
  a.metrics_dir = metrics_dir;
  a.pairing_code = std::nullopt;
  a.usb_confirm = Toggle::Off;
  a.orientation = OrientationArg::Landscape;
  a.follow_rotation = Toggle::Off;
  a.keys.keychain_account = "host";
  a.ephemeral_keys = false;
  return a;
}

TEST(HostCommandLine, ServeWithOnlyTheMetricsFolderIsEveryDefault) {
  // The table below leaves --metrics-dir out and expects "metrics", so this is the case that shows
  // a given folder reaching the setting.
  const auto cli = Cli::parse_args(command_line({"serve", "--metrics-dir", "/Users/me/Library/Sidewell/metrics"}));
  // Has to stop the test here, since the next line reads the command, which exists only after a
  // successful parse.
  ASSERT_TRUE(cli.ok()) << cli.error();
  EXPECT_EQ(cli->command, Command(serve_defaults("/Users/me/Library/Sidewell/metrics")));
}

// What a refused line must report. The message is the bare sentence without the closing hint about
// --help; the loop below adds that hint to get the full printed text.
struct Failure {
  Kind kind;
  std::string message;
};

// A serve line's result: the defaults (metrics folder "metrics") changed by
// `edit`.
Cli serving(const std::function<void(ServeArgs&)>& edit) {
  // Each call edits a fresh set of defaults, so no row of the table can affect another.
  ServeArgs a = serve_defaults("metrics");
  edit(a);
  return Cli{a};
}

TEST(HostCommandLine, WordsToSettingsOrTexts) {
  // One character over the limit of 126. It is built once because the error message quotes the
  // whole serial back.
  const std::string long_serial(127, 'a');
  // One row: the words after the program name and what they must give. The type held in `want`
  // decides which checks run, a Cli for a line that must parse and a Failure for one that must
  // not.
  struct Case {
    std::vector<std::string> words;
    std::variant<Cli, Failure> want;
  };
  // Some rows break two rules at once to pin which one is reported: test-pattern with a virtual
  // monitor comes before a floor of 30000, and that floor comes before --usb-device under --usb
  // off. Others pin how strict each parser is. --monitor trims and ignores case, and its error
  // quotes the trimmed text (" -1 " shows as `-1`), while --mux-listen quotes the text as typed.
  // --fec and --codec are case-sensitive, so AUTO and HEVC are refused. Limits are tried on the
  // edge and just past it, such as --fec 63 and 64.
  const Case kCases[] = {
      // Cross-checks, in their order.
      {{"serve", "--monitor", "virtual", "--source", "test-pattern"},
       Failure{Kind::ArgumentConflict,
               "--source test-pattern streams a generated picture and cannot be combined with --monitor virtual"}},
      {{"serve", "--monitor", "virtual", "--source", "test-pattern", "--min-bitrate-kbps", "30000"},
       Failure{Kind::ArgumentConflict,
               "--source test-pattern streams a generated picture and cannot be combined with --monitor virtual"}},
      {{"serve", "--monitor", "virtual"}, serving([](auto& a) { a.monitor = MonitorChoice::virtual_display(); })},
      {{"serve", "--source", "test-pattern"}, serving([](auto& a) { a.source = PictureSource::TestPattern; })},
      {{"serve", "--display", "1"}, serving([](auto& a) { a.monitor = MonitorChoice::index(1); })},
      {{"serve", "--min-bitrate-kbps", "30000"},
       Failure{Kind::ArgumentConflict, "--min-bitrate-kbps (30000) is above --bitrate-kbps (20000), the highest bitrate"}},
      {{"serve", "--min-bitrate-kbps", "30000", "--usb", "off", "--usb-device", "R58M"},
       Failure{Kind::ArgumentConflict, "--min-bitrate-kbps (30000) is above --bitrate-kbps (20000), the highest bitrate"}},
      {{"serve", "--min-bitrate-kbps", "20000"}, serving([](auto& a) { a.min_bitrate_kbps = 20000; })},
      {{"serve", "--usb", "off", "--usb-device", "R58M"},
       Failure{Kind::ArgumentConflict, "--usb-device limits the USB watcher, which --usb off turns off"}},
      {{"serve", "--usb-device", "R58M", "--usb-device", "emulator-5554"},
       serving([](auto& a) { a.usb_devices = {"R58M", "emulator-5554"}; })},
      {{"serve", "--usb-device", "R58M", "second"},
       Failure{Kind::UnknownArgument, "The following argument was not expected: second"}},
      // Value parsers.
      {{"serve", "--monitor", "  Virtual "}, serving([](auto& a) { a.monitor = MonitorChoice::virtual_display(); })},
      {{"serve", "--monitor", "+2"}, serving([](auto& a) { a.monitor = MonitorChoice::index(2); })},
      {{"serve", "--monitor", "two"},
       Failure{Kind::InvalidValue, "--monitor: `two` is neither a display index (0, 1, ...) nor `virtual`"}},
      {{"serve", "--monitor", " -1 "},
       Failure{Kind::InvalidValue, "--monitor: `-1` is neither a display index (0, 1, ...) nor `virtual`"}},
      {{"serve", "--monitor", "99999999999999999999"},
       Failure{Kind::InvalidValue,
               "--monitor: `99999999999999999999` is neither a display index (0, 1, ...) nor `virtual`"}},
      {{"serve", "--mux-listen", "OFF"}, serving([](auto& a) { a.mux_listen = std::nullopt; })},
      {{"serve", "--mux-listen", " [::1]:9000 "}, serving([](auto& a) { a.mux_listen = SocketAddr::parse("[::1]:9000"); })},
      {{"serve", "--mux-listen", " 127.0.0.1"},
       Failure{Kind::InvalidValue, "--mux-listen: ` 127.0.0.1` is neither `off` nor an address:port such as 127.0.0.1:47801"}},
      {{"serve", "--listen", "[::]:47900"}, serving([](auto& a) { a.listen = *SocketAddr::parse("[::]:47900"); })},
      {{"serve", "--listen", "off"},
       Failure{Kind::InvalidValue, "--listen: `off` is not an address:port such as 0.0.0.0:47800"}},
      {{"serve", "--fec", "2"}, serving([](auto& a) { a.fec = *transport::fec::FecMode::fixed(2); })},
      {{"serve", "--fec", "63"}, serving([](auto& a) { a.fec = *transport::fec::FecMode::fixed(63); })},
      {{"serve", "--fec", "off"}, serving([](auto& a) { a.fec = transport::fec::FecMode::off(); })},
      {{"serve", "--fec", "1"}, Failure{Kind::InvalidValue, "--fec: `1` is not auto, off or a group size from 2 to 63"}},
      {{"serve", "--fec", "64"}, Failure{Kind::InvalidValue, "--fec: `64` is not auto, off or a group size from 2 to 63"}},
      {{"serve", "--fec", "AUTO"},
       Failure{Kind::InvalidValue, "--fec: `AUTO` is not auto, off or a group size from 2 to 63"}},
      {{"serve", "--pairing-code", "123-456"}, serving([](auto& a) { a.pairing_code = "123456"; })},
      {{"serve", "--pairing-code", "12345"},
       Failure{Kind::InvalidValue, "--pairing-code: `12345` is not a 6-digit pairing code"}},
      {{"serve", "--usb-device", "  R58M  "}, serving([](auto& a) { a.usb_devices = {"R58M"}; })},
      {{"serve", "--usb-device", long_serial},
       Failure{Kind::InvalidValue, "--usb-device: `" + long_serial + "`: a USB serial number has at most 126 characters"}},
      {{"serve", "--usb-device", "R58 M"},
       Failure{Kind::InvalidValue,
               "--usb-device: `R58 M`: a USB serial number is printable ASCII without spaces (as `adb devices` lists it)"}},
      {{"serve", "--usb-device", "\xff"},
       Failure{Kind::InvalidValue, "--usb-device: invalid UTF-8 was detected in one or more arguments"}},
      {{"serve", "--codec", "h265"}, serving([](auto& a) { a.codec = CodecChoice::Hevc; })},
      {{"serve", "--codec", "HEVC"}, Failure{Kind::InvalidValue, "--codec: HEVC not in {auto,h264,hevc,av1,h265}"}},
      {{"serve", "--discovery", "yes"}, Failure{Kind::InvalidValue, "--discovery: yes not in {on,off}"}},
      {{"serve", "--input", "log", "--orientation", "ask", "--follow-rotation", "on", "--usb-confirm", "on",
        "--device-governor", "off", "--keychain-account", "ci", "--ephemeral-keys", "--max-fps", "480"},
       serving([](auto& a) {
         // Eight options on one line, each moved off its default, to show that they can be
         // combined without disturbing one another.
         a.input = InputChoice::Log;
         a.orientation = OrientationArg::Ask;
         a.follow_rotation = Toggle::On;
         a.usb_confirm = Toggle::On;
         a.device_governor = Toggle::Off;
         a.keys.keychain_account = "ci";
         // --ephemeral-keys is a bare flag: the word after it on the line, --max-fps, must be read
         // as the next option and not as its value.
         a.ephemeral_keys = true;
         // 480 is the top of the accepted range, so this also covers the upper edge; the row with
         // 0 covers the value just below the range.
         a.max_fps = 480;
       })},
      // The library's range checks.
      {{"serve", "--bitrate-kbps", "499"},
       Failure{Kind::InvalidValue, "--bitrate-kbps: Value 499 not in range 500 to 500000"}},
      {{"serve", "--bitrate-kbps", "500", "--min-bitrate-kbps", "100"},
       serving([](auto& a) { a.bitrate_kbps = 500, a.min_bitrate_kbps = 100; })},
      {{"serve", "--max-devices", "9"}, Failure{Kind::InvalidValue, "--max-devices: Value 9 not in range 1 to 8"}},
      {{"serve", "--max-fps", "0"}, Failure{Kind::InvalidValue, "--max-fps: Value 0 not in range 1 to 480"}},
      // The other subcommands.
      {{"unpair"},
       Failure{Kind::MissingRequired, "the following required argument was not provided: DEVICE (or --all)"}},
      {{"unpair", "--all"}, Cli{UnpairArgs{std::nullopt, true, KeysArgs{"host"}}}},
      {{"unpair", " 1a2b-3c4d-5e6f-7a8b"}, Cli{UnpairArgs{" 1a2b-3c4d-5e6f-7a8b", false, KeysArgs{"host"}}}},
      {{"unpair", "1a2b-3c4d-5e6f-7a8b", "--all"}, Failure{Kind::ArgumentConflict, "DEVICE excludes --all"}},
      {{"pair", "--timeout-s", "0"}, Failure{Kind::InvalidValue, "--timeout-s: Value 0 not in range 1 to 86400"}},
      {{"pair"}, Cli{PairArgs{*SocketAddr::parse("0.0.0.0:47800"), SocketAddr::parse("127.0.0.1:47801"), Toggle::On,
                              std::nullopt, 300, KeysArgs{"host"}}}},
      {{"pair", "--mux-listen", "off", "--pairing-code", "000 042", "--timeout-s", "86400", "--discovery", "off"},
       Cli{PairArgs{*SocketAddr::parse("0.0.0.0:47800"), std::nullopt, Toggle::Off, "000042", 86400,
                    KeysArgs{"host"}}}},
      {{"list-displays"}, Cli{ListDisplays{}}},
      {{"list-encoders", "--display", "2"}, Cli{ListEncodersArgs{2}}},
      {{"list-encoders"}, Cli{ListEncodersArgs{0}}},
      {{"list-paired", "--keychain-account", "test"}, Cli{ListPaired{KeysArgs{"test"}}}},
      // No command to run.
      {{}, Failure{Kind::MissingSubcommand, "a subcommand is required but one was not provided"}},
      {{"stream"}, Failure{Kind::InvalidSubcommand, "the subcommand 'stream' wasn't recognized"}},
      {{"serve", "--verbose"}, Failure{Kind::UnknownArgument, "The following argument was not expected: --verbose"}},
  };
  for (const auto& c : kCases) {
    std::string name;
    // Brackets around each word keep leading and trailing spaces visible in a failure report, as
    // in [serve][--monitor][  Virtual ].
    for (const auto& w : c.words) name += "[" + w + "]";
    const auto got = Cli::parse_args(command_line(c.words));
    if (const auto* want = std::get_if<Cli>(&c.want)) {
      // A failed ASSERT ends the whole test, so the rows after it do not run. It is needed because
      // *got below may be read only when parsing succeeded; the mismatches checked with EXPECT let
      // the loop go on.
      ASSERT_TRUE(got.ok()) << name << ": " << got.error();
      EXPECT_EQ(*got, *want) << name;
      continue;
    }
    const auto& want = std::get<Failure>(c.want);
    // The same guard the other way round: error() is read below, so the parse must have failed.
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().kind, want.kind) << name;
    EXPECT_EQ(got.error().message, want.message) << name;
    // Printed as the library prints its errors.
    EXPECT_EQ(got.error().text, want.message + "\nRun with --help for more information.\n") << name;
    // Just the sign of failure is pinned, not the number. Help and version also come back as
    // errors, but with exit code 0.
    EXPECT_NE(got.error().exit_code, 0) << name;
  }
}

// Reads an expected output file whole. Binary mode keeps the bytes as stored, so line ends count
// in the comparison. A file that can't be opened gives an empty string, which shows up as a
// mismatch in the caller and not as an error of its own.
std::string golden(const char* file) {
  std::ifstream in(std::string(SIDEWELL_SOURCE_DIR) + "/apps/macos_host/testdata/" + file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HostCommandLine, HelpAndVersion) {
  const auto help = Cli::parse_args(command_line({"serve", "--help"}));
  // Help ends the parse without a command to run, so it arrives through the error path; the kind
  // and the exit code of 0 tell it apart from a real failure.
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.error().kind, Kind::DisplayHelp);
  EXPECT_EQ(help.error().exit_code, 0);
  EXPECT_EQ(help.error().text, golden("serve_help.txt"));

  // Without a subcommand the top-level help is shown, which has its own expected file. This also
  // covers the short spelling of the flag.
  const auto top = Cli::parse_args(command_line({"-h"}));
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().kind, Kind::DisplayHelp);
  EXPECT_EQ(top.error().text, golden("help.txt"));

  const auto version = Cli::parse_args(command_line({"--version"}));
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().kind, Kind::DisplayVersion);
  // The text is the bare number and a newline, without the program name. It has to be changed here
  // whenever the program's version changes.
  EXPECT_EQ(version.error().text, "0.1.2\n");
  EXPECT_EQ(version.error().exit_code, 0);
}

TEST(HostCommandLine, CodecOrderAndNames) {
  // `offered` and `names` are ordered, best codec first, and are compared with their order.
  struct Case {
    CodecChoice choice;
    std::string_view word;
    std::vector<Codec> offered;
    std::vector<std::string> names;
  };
  // Only Auto gives a list to fall back through; a codec chosen by name is offered alone. Hevc
  // prints as "hevc" even though the command line also takes "h265" for it.
  const Case kCases[] = {
      {CodecChoice::Auto, "auto", {Codec::Av1, Codec::Hevc, Codec::H264}, {"av1", "hevc", "h264"}},
      {CodecChoice::H264, "h264", {Codec::H264}, {"h264"}},
      {CodecChoice::Hevc, "hevc", {Codec::Hevc}, {"hevc"}},
      {CodecChoice::Av1, "av1", {Codec::Av1}, {"av1"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(word(c.choice), c.word);
    EXPECT_EQ(preference(c.choice), c.offered) << c.word;
    EXPECT_EQ(codec_names(preference(c.choice)), c.names) << c.word;
  }
  // One value from each of the other choice types, spelled as the command line accepts it.
  EXPECT_EQ(word(Toggle::Off), "off");
  EXPECT_EQ(word(InputChoice::Log), "log");
  EXPECT_EQ(word(PictureSource::TestPattern), "test-pattern");
  EXPECT_EQ(word(OrientationArg::Ask), "ask");
}

}  // namespace
}  // namespace macos_host::cli
