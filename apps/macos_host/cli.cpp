/*
 * Turns the words of the command line into typed arguments for one subcommand, or into an error
 * with its kind, printable text and exit code. Cli::parse_args builds a Parser, whose constructor
 * registers the subcommands and binds their options to plain structs of texts and numbers. CLI11
 * fills those structs and runs the validators, then to_cli() picks the subcommand that was given
 * and converts its struct. The conversion repeats the validators' parsers and unwraps their
 * results unchecked, so an option's validator and its conversion have to stay in step. Rules that
 * span several options are checked after that, on the final values.
 */
#include "macos_host/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>

#include "base/utf8.hpp"
#include "host_core/stream_choice.hpp"
#include "transport/secure/pairing.hpp"
#include "usb_host/devices.hpp"
#include "usb_host/select.hpp"

namespace macos_host::cli {

namespace {

using protocol::Codec;
using transport::net::SocketAddr;

// ---- words ----

template <class E>
struct Word {
  // The enum value, the word typed for it and its help line stand in one row, so parsing, printing
  // and help cannot drift apart.
  E value;
  std::string_view word;
  std::string_view help;
};

// The first row of a table is also what word_in falls back to.
constexpr Word<Toggle> kToggles[] = {{Toggle::On, "on", "Enabled"}, {Toggle::Off, "off", "Disabled"}};
constexpr Word<InputChoice> kInputs[] = {
    {InputChoice::On, "on", "Post it to the streamed display"},
    {InputChoice::Off, "off", "Ignore it"},
    {InputChoice::Log, "log", "Log it instead of posting it"},
};
constexpr Word<PictureSource> kSources[] = {
    {PictureSource::Monitor, "monitor", "The display `--monitor` names: mirrored, or a virtual one"},
    {PictureSource::TestPattern, "test-pattern", "The generated test pattern of `host_core::test_pattern`"},
};
constexpr Word<OrientationArg> kOrientations[] = {
    {OrientationArg::Landscape, "landscape", "Every device in landscape"},
    {OrientationArg::Portrait, "portrait", "Every device in portrait"},
    {OrientationArg::Ask, "ask", "Ask on the terminal, once per device"},
};
// The rows appear in the help in this order. The order in which codecs are tried comes from
// preference(), not from here.
constexpr Word<CodecChoice> kCodecs[] = {
    {CodecChoice::Auto, "auto", "The best codec both sides support (AV1, then HEVC, then H.264)"},
    {CodecChoice::H264, "h264", "H.264 / AVC only"},
    {CodecChoice::Hevc, "hevc", "H.265 / HEVC only"},
    {CodecChoice::Av1, "av1",
     "AV1 only (accepted for compatibility with the Windows host; a Mac cannot encode it, so `serve` exits 4)"},
};
// Read as HEVC, not listed in the help.
constexpr std::string_view kHevcAlias = "h265";

template <class E, std::size_t N>
std::string_view word_in(const Word<E> (&table)[N], E value) {
  // A linear search by value. It always yields a word: a value without a row gets the word of the
  // first one.
  for (const auto& w : table)
    if (w.value == value) return w.word;
  return table[0].word;
}

template <class E, std::size_t N>
std::optional<E> from_word(const Word<E> (&table)[N], std::string_view text) {
  // The match is exact and minds the case, so "On" finds nothing in kToggles. Callers that
  // dereference the result rely on one_of() having refused other words before.
  for (const auto& w : table)
    if (w.word == text) return w.value;
  return std::nullopt;
}

// The option's help with a line for each word it takes.
template <class E, std::size_t N>
std::string with_words(std::string_view help, const Word<E> (&table)[N]) {
  // For kToggles this appends "Possible values:" and the indented lines "on: Enabled" and "off:
  // Disabled", each on a line of its own.
  std::string out(help);
  out += "\nPossible values:";
  for (const auto& w : table) out += fmt::format("\n  {}: {}", w.word, w.help);
  return out;
}

template <class E, std::size_t N>
CLI::Validator one_of(const Word<E> (&table)[N], std::vector<std::string> extra = {}) {
  // The extra words pass the check but have no row in the table, so from_word() finds nothing for
  // them. Whoever converts the option has to handle them first, as serve() does with kHevcAlias.
  std::vector<std::string> words;
  for (const auto& w : table) words.emplace_back(w.word);
  words.insert(words.end(), extra.begin(), extra.end());
  // The set is for checking only; the value names stand alone in the help.
  return CLI::IsMember(words).description("");
}

// ---- value parsers as the library's validators ----

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

template <class Parse>
CLI::Validator parsed_by(Parse parse) {
  // CLI11 takes an empty string from a validator as success and anything else as the error text.
  // The parser is captured by value, as the validator is kept by its option long after this call.
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        // Checked before parsing, so a parser sees only valid UTF-8 and can quote the text in its
        // message.
        if (!base::utf8::is_valid(text)) return std::string(kInvalidUtf8);
        auto result = parse(text);
        // Only the verdict is used. The parsed value is dropped and the option keeps its text,
        // which is parsed again when the arguments are built.
        return result.ok() ? std::string() : std::move(result).error();
      },
      "");
}

CLI::Validator utf8_text() {
  // For free text that has no parser of its own, such as account names.
  return CLI::Validator(
      [](std::string& text) { return base::utf8::is_valid(text) ? std::string() : std::string(kInvalidUtf8); }, "");
}

base::Result<SocketAddr, std::string> parse_listen(std::string_view text) {
  // Takes the text as it is: unlike parse_optional_listen, it neither trims it nor knows the word
  // "off", as this listener cannot be turned off.
  if (auto address = SocketAddr::parse(text)) return *address;
  return base::Err{fmt::format("`{}` is not an address:port such as 0.0.0.0:47800", text)};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only A to Z are folded, whatever the locale, so "VIRTUAL" equals "virtual" while bytes outside
  // ASCII must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// ---- help texts ----

constexpr std::string_view kAbout = "Streams a display of this Mac to an sidewell client.";
// Shared by serve, pair, unpair and list-paired, which each have the option.
constexpr std::string_view kKeychainHelp =
    "The Keychain account of the keyring item (service com.farrowgate.sidewell.host-keys). The default is shared "
    "with the menu-bar app";

// Only a scope for the texts, used by add_serve(); no object of it is made. Defaults and limits
// quoted in the texts are not tied to the code, so a change in ServeValues or in a range has to be
// repeated here.
struct ServeHelp {
  static constexpr std::string_view listen =
      "Address and TCP port to accept clients on. The video port (UDP) is picked per session and sent to the "
      "client in the handshake";
  static constexpr std::string_view mux_listen =
      "Address and TCP port for the stream transport: control and video over one TCP connection, for clients "
      "behind `adb reverse tcp:47801 tcp:47801` (an Android device on this Mac's USB port). `off` disables it. "
      "The default accepts only connections from this Mac, which is where `adb` connects from";
  static constexpr std::string_view discovery =
      "Answer discovery queries (UDP port 47802), so the app lists this Mac without an address being typed. Only "
      "listeners reachable from the network are announced";
  static constexpr std::string_view usb =
      "Switch Android devices plugged into this Mac into accessory mode (Android Open Accessory) and stream over "
      "USB. macOS needs no driver for it";
  static constexpr std::string_view usb_device =
      "Limit the USB watcher to the Android device with this USB serial number (repeat the option for several): "
      "every other device is never switched into accessory mode nor opened. The serial is the device's USB serial "
      "number string, which Android sets to `ro.serialno`, so it is the serial `adb devices` lists for the device "
      "on a cable (not the accessory serial this host sends in the AOA handshake). A device that comes back from "
      "the switch with another serial or none is still followed by the USB port it was switched on. Without it, "
      "every Android device is switched. Needs `--usb on`";
  static constexpr std::string_view input =
      "Touch and pen input from the device, applied to the streamed display only: `on` posts it (the primary "
      "finger as the mouse, the pen as tablet events with pressure and tilt; needs the Accessibility permission), "
      "`off` ignores it (the device is told), `log` writes one line per event to stderr instead, for tests";
  static constexpr std::string_view monitor =
      "What to stream: a display by index (see `list-displays`), mirroring it, or `virtual` to create a new "
      "display sized for the client's panel that extends the desktop. `virtual` uses a private macOS API; where "
      "this Mac lacks it the host mirrors display 0 instead";
  static constexpr std::string_view source =
      "What each session streams: `monitor` (the display `--monitor` names) or `test-pattern`, a generated "
      "picture at the client's panel size (at most 1920x1080) that changes every frame at the session's rate, "
      "with a large frame counter and moving bars, so tests need no desktop activity and no Screen Recording "
      "permission";
  static constexpr std::string_view bitrate_kbps =
      "Highest video bitrate, in kilobits per second. The congestion controller starts below it on small panels "
      "and moves between `--min-bitrate-kbps` and this value as the link allows";
  static constexpr std::string_view min_bitrate_kbps =
      "Lowest video bitrate the congestion controller may choose at the full frame rate, in kilobits per second; "
      "at most `--bitrate-kbps` (equal values fix the bitrate). On a link too weak even for this, the frame rate "
      "is lowered (down to a quarter) and the bitrate with it, so each frame keeps this bitrate's budget per "
      "frame";
  static constexpr std::string_view max_fps =
      "Highest frame rate to send. The session also never exceeds the client panel's refresh rate";
  static constexpr std::string_view device_governor =
      "Lower the frame rate while the device drops frames, down to 60 and then 30 fps, and raise it again after a "
      "calm half minute (`host_core::device_load`); `off` fixes it at the panel's rate up to `--max-fps`, as on "
      "Windows";
  static constexpr std::string_view max_devices =
      "How many devices may stream at the same time, each its own extra monitor (with `--monitor virtual`, a "
      "virtual display each). 1 serves one after the other, as before; the next device is told the Mac is busy";
  static constexpr std::string_view fec =
      "Parity after each frame (forward error correction): `auto` (default) while the client reports loss, "
      "`off`, or a group size 2..=63, as on Windows";
  static constexpr std::string_view codec =
      "Codec. `auto` uses the newest codec both sides support in hardware: AV1, then HEVC, then H.264. "
      "VideoToolbox has no AV1 encoder, so on a Mac `auto` means HEVC, then H.264";
  static constexpr std::string_view metrics_dir =
      "Directory for the JSON report written at the end of each session (created if missing)";
  static constexpr std::string_view pairing_code =
      "A fixed pairing code (6 digits) that stays valid while `serve` runs, for tests: a new device pairs by "
      "typing it (or with the Android app's launch extra `pairing_code`). Without it, an unknown device opens a "
      "random code, printed on stderr (`pairing: code 123 456 ...`). Three wrong attempts withdraw a code";
  static constexpr std::string_view usb_confirm =
      "Whether a new device on the USB accessory cable may pair with a tap on the device alone (no code). Off by "
      "default here: `serve` switches every Android device it sees to accessory mode (or every one `--usb-device` "
      "names), so nobody chose the device on this Mac (the menu-bar app only switches the one its user picks, and "
      "allows it)";
  static constexpr std::string_view orientation =
      "How each device is used: `landscape`, `portrait` (with `--monitor virtual` the virtual display is the "
      "panel turned that way, 1800x2880 for a 2880x1800 tablet; when mirroring, the device is only locked to it "
      "and shows the display letterboxed), or `ask`: print a question per device and read `l` or `p` from the "
      "terminal (the device streams in landscape until then). `landscape` by default, so unattended runs never "
      "wait";
  static constexpr std::string_view follow_rotation =
      "Whether the device's rotation switches the orientation: once the device has been held the other way for "
      "a second, it reconnects in that orientation. Off by default";
  static constexpr std::string_view ephemeral_keys =
      "Keep this host's keys in memory only, for tests on a Mac whose Keychain is locked (a locked screen, an SSH "
      "session): a new identity each run, so every device pairs again (with `--pairing-code`), and nothing is "
      "saved";
};

// ---- the command ----

// What the options write into while the library parses; turned into the
// typed arguments afterwards. Initial values are the defaults.
struct ServeValues {
  // The library does not run validators on defaults, yet serve() converts them with the same
  // parsers and unwraps the result. Every default therefore has to be text that its own parser
  // accepts.
  std::string listen = "0.0.0.0:47800";
  std::string mux_listen = "127.0.0.1:47801";
  std::string discovery = "on";
  std::string usb = "on";
  // Grows by one entry for each time the option is given; empty means no limit on the devices.
  std::vector<std::string> usb_devices;
  std::string input = "on";
  std::string monitor = "0";
  std::string source = "monitor";
  std::uint32_t bitrate_kbps = 20'000;
  // This default counts in the comparison with the highest bitrate too: `--bitrate-kbps 500` alone
  // is refused, as 1000 is above 500, and needs a lower minimum beside it.
  std::uint32_t min_bitrate_kbps = 1'000;
  std::uint32_t max_fps = 60;
  std::string device_governor = "on";
  std::uint32_t max_devices = 4;
  std::string fec = "auto";
  std::string codec = "auto";
  std::string metrics_dir = "metrics";
  std::string pairing_code;
  std::string usb_confirm = "off";
  std::string orientation = "landscape";
  std::string follow_rotation = "off";
  std::string keychain_account = "host";
  bool ephemeral_keys = false;
  // Tells whether the option was given at all, which the text cannot, since its empty default is
  // not a valid code. The option belongs to the CLI::App.
  CLI::Option* pairing_code_option = nullptr;
};

// The addresses have the same defaults as in serve, so a device finds the host in the same place
// while pairing.
struct PairValues {
  std::string listen = "0.0.0.0:47800";
  std::string mux_listen = "127.0.0.1:47801";
  std::string discovery = "on";
  std::string pairing_code;
  std::uint64_t timeout_s = 300;
  std::string keychain_account = "host";
  CLI::Option* pairing_code_option = nullptr;
};

struct UnpairValues {
  std::string device;
  bool all = false;
  std::string keychain_account = "host";
  // Needed to see whether the argument was given and to make `--all` exclude it.
  CLI::Option* device_option = nullptr;
};

// Holds the values of the two subcommands that have just one option each.
struct OtherValues {
  std::size_t list_encoders_monitor = 0;
  std::string list_paired_keychain_account = "host";
};

template <class T>
CLI::Option* value(CLI::App* app, const std::string& names, T& into, std::string_view help, const char* value_name) {
  // The option keeps a reference to `into`, which must stay in place until parsing is done.
  // capture_default_str() reads its content now, so the default has to be set before the option is
  // added. The option is returned so that the caller can attach a check.
  return app->add_option(names, into, std::string(help))->type_name(value_name)->capture_default_str();
}

template <class T>
T checked(base::Result<T, std::string> r) {
  // The library ran the same parser on this text already.
  return std::move(r).value();
}

std::optional<std::string> code_if(const CLI::Option* option, const std::string& text) {
  // Without this test the empty default would reach the parser, fail there and be unwrapped as if
  // it were a code.
  if (option->count() == 0) return std::nullopt;
  return checked(parse_pairing_code(text));
}

// Made for one parse. app_ holds references to the value structs in this same object, so a Parser
// has to stay where it was built and is not to be copied or moved.
class Parser {
 public:
  Parser() : app_(std::string(kAbout), std::string(kCommandName)) {
    // CLI11 reports this flag, like the help flag, by throwing, so it ends up in the catch of
    // parse() and not in to_cli().
    app_.set_version_flag("-V,--version", std::string(kVersion));
    // The subcommands are added before allow_extras() is set below, since CLI11 copies that
    // setting into a subcommand when it is created. The other way round, they would accept unknown
    // words without an error.
    add_serve();
    list_displays_ = app_.add_subcommand("list-displays",
                                         "Lists the displays that can be captured, with the index `serve --monitor` "
                                         "takes");
    add_list_encoders();
    add_pair();
    add_unpair();
    add_list_paired();
    // A word that names no subcommand is kept, to be reported as such.
    app_.allow_extras();
  }

  base::Result<Cli, ParseError> parse(const std::vector<std::string>& words) {
    std::vector<std::string> reversed;
    // CLI11 wants a vector of arguments last word first and without the program name. From
    // {"host", "serve", "--usb", "off"} the range up to rend() - 1 takes {"off", "--usb",
    // "serve"}; an empty list has no name to leave out and stays empty.
    if (!words.empty()) reversed.assign(words.rbegin(), words.rend() - 1);
    try {
      app_.parse(reversed);
      // Runs inside the try, so an exception of the library during the conversion is turned into
      // an error as well.
      return to_cli();
    } catch (const CLI::ParseError& e) {
      // Requests for help and version arrive here too; error_of() tells them from real errors.
      return base::Err{error_of(e)};
    } catch (const CLI::Error& e) {
      // What is left are CLI11 errors that do not come from the words, such as a wrongly declared
      // option. The library has no exit text for them, so the message itself is printed, with exit
      // code 1.
      return base::Err{ParseError{ParseError::Kind::Other, e.what(), std::string(e.what()) + "\n", 1}};
    }
  }

 private:
  void add_serve() {
    serve_ = app_.add_subcommand(
        "serve", "Waits for clients and streams to each, up to `--max-devices` at the same time, until Ctrl+C");
    // The options write into this member, which lives as long as app_ does.
    ServeValues& v = serve_values_;
    CLI::App* s = serve_;
    value(s, "--listen", v.listen, ServeHelp::listen, "LISTEN")->check(parsed_by(parse_listen));
    value(s, "--mux-listen", v.mux_listen, ServeHelp::mux_listen, "MUX_LISTEN")
        ->check(parsed_by(parse_optional_listen));
    value(s, "--discovery", v.discovery, with_words(ServeHelp::discovery, kToggles), "DISCOVERY")
        ->check(one_of(kToggles));
    value(s, "--usb", v.usb, with_words(ServeHelp::usb, kToggles), "USB")->check(one_of(kToggles));
    // Not added through value(), as an empty list has no default to show. Each use takes exactly
    // one serial, so the option does not swallow the words after it: two serials need
    // `--usb-device A --usb-device B`. The check runs on each of them.
    s->add_option("--usb-device", v.usb_devices, std::string(ServeHelp::usb_device))
        ->type_name("SERIAL")
        ->allow_extra_args(false)
        ->check(parsed_by(parse_usb_serial));
    value(s, "--input", v.input, with_words(ServeHelp::input, kInputs), "INPUT")->check(one_of(kInputs));
    // Both names set the same value; `--display` is an alias.
    value(s, "--monitor,--display", v.monitor, ServeHelp::monitor, "MONITOR")->check(parsed_by(parse_monitor_choice));
    value(s, "--source", v.source, with_words(ServeHelp::source, kSources), "SOURCE")->check(one_of(kSources));
    // Both ends of the range are allowed. The empty description keeps the range out of the help,
    // while a value outside it is still refused.
    value(s, "--bitrate-kbps", v.bitrate_kbps, ServeHelp::bitrate_kbps, "BITRATE_KBPS")
        ->check(CLI::Range(std::uint32_t{500}, std::uint32_t{500'000}).description(""));
    // A validator sees one value only, so whether this is at most `--bitrate-kbps` is left to
    // serve().
    value(s, "--min-bitrate-kbps", v.min_bitrate_kbps, ServeHelp::min_bitrate_kbps, "MIN_BITRATE_KBPS")
        ->check(CLI::Range(std::uint32_t{100}, std::uint32_t{500'000}).description(""));
    value(s, "--max-fps", v.max_fps, ServeHelp::max_fps, "MAX_FPS")
        ->check(CLI::Range(std::uint32_t{1}, std::uint32_t{480}).description(""));
    value(s, "--device-governor", v.device_governor, with_words(ServeHelp::device_governor, kToggles),
          "DEVICE_GOVERNOR")
        ->check(one_of(kToggles));
    value(s, "--max-devices", v.max_devices, ServeHelp::max_devices, "MAX_DEVICES")
        ->check(CLI::Range(std::uint32_t{1}, kMaxDevices).description(""));
    value(s, "--fec", v.fec, ServeHelp::fec, "FEC")->check(parsed_by(parse_fec));
    // The alias is accepted here but missing from the listed words.
    value(s, "--codec", v.codec, with_words(ServeHelp::codec, kCodecs), "CODEC")
        ->check(one_of(kCodecs, {std::string(kHevcAlias)}));
    value(s, "--metrics-dir", v.metrics_dir, ServeHelp::metrics_dir, "METRICS_DIR");
    // Added by hand because there is no default to show and because the option itself is kept, for
    // code_if() to ask whether it was given.
    v.pairing_code_option = s->add_option("--pairing-code", v.pairing_code, std::string(ServeHelp::pairing_code))
                                ->type_name("PAIRING_CODE")
                                ->check(parsed_by(parse_pairing_code));
    value(s, "--usb-confirm", v.usb_confirm, with_words(ServeHelp::usb_confirm, kToggles), "USB_CONFIRM")
        ->check(one_of(kToggles));
    value(s, "--orientation", v.orientation, with_words(ServeHelp::orientation, kOrientations), "ORIENTATION")
        ->check(one_of(kOrientations));
    value(s, "--follow-rotation", v.follow_rotation, with_words(ServeHelp::follow_rotation, kToggles),
          "FOLLOW_ROTATION")
        ->check(one_of(kToggles));
    value(s, "--keychain-account", v.keychain_account, kKeychainHelp, "KEYCHAIN_ACCOUNT")->check(utf8_text());
    s->add_flag("--ephemeral-keys", v.ephemeral_keys, std::string(ServeHelp::ephemeral_keys));
  }

  void add_list_encoders() {
    list_encoders_ = app_.add_subcommand(
        "list-encoders", "Lists the codecs this Mac can encode in hardware, after trying each one at a display's size");
    // Bound to a number, so `virtual`, which `serve --monitor` takes, is refused here as an
    // invalid value.
    value(list_encoders_, "--monitor,--display", other_values_.list_encoders_monitor,
          "Display whose size the encoders are tried at, by index (see `list-displays`)", "MONITOR");
  }

  void add_pair() {
    pair_ = app_.add_subcommand(
        "pair",
        "Waits until one new device pairs (with `--pairing-code`, or a random code printed on stderr), then exits 0; "
        "exit 8 when none paired within `--timeout-s`. Streams nothing. Stop any running host first: it binds the "
        "same ports");
    PairValues& v = pair_values_;
    value(pair_, "--listen", v.listen, "Address and TCP port to accept devices on (as `serve --listen`)", "LISTEN")
        ->check(parsed_by(parse_listen));
    value(pair_, "--mux-listen", v.mux_listen,
          "The stream transport's address (as `serve --mux-listen`), for a device behind `adb reverse`; `off` "
          "disables it",
          "MUX_LISTEN")
        ->check(parsed_by(parse_optional_listen));
    value(pair_, "--discovery", v.discovery,
          with_words("Answer discovery queries (UDP port 47802), so the device lists this Mac", kToggles),
          "DISCOVERY")
        ->check(one_of(kToggles));
    // Kept for the same reason as in add_serve(): only the option knows whether a code was given.
    v.pairing_code_option =
        pair_
            ->add_option("--pairing-code", v.pairing_code,
                         "The code the device must enter (6 digits). Without it a random code is printed on stderr "
                         "(`pairing: code 123 456 ...`)")
            ->type_name("PAIRING_CODE")
            ->check(parsed_by(parse_pairing_code));
    // From one second to one day.
    value(pair_, "--timeout-s", v.timeout_s, "How long to wait for a device, in seconds", "TIMEOUT_S")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86'400}).description(""));
    value(pair_, "--keychain-account", v.keychain_account, kKeychainHelp, "KEYCHAIN_ACCOUNT")->check(utf8_text());
  }

  void add_unpair() {
    unpair_ = app_.add_subcommand(
        "unpair",
        "Forgets a paired device (by its key or fingerprint, as `list-paired` prints them), or every one with "
        "`--all`. Its next connection needs pairing again. Exit 8 when no paired device has that key");
    UnpairValues& v = unpair_values_;
    // A name without dashes makes this a positional argument. Only its encoding is checked here,
    // so text that is neither a key nor a fingerprint still gets through to whoever looks the
    // device up.
    v.device_option =
        unpair_
            ->add_option("DEVICE", v.device, "The device's key (64 hex digits) or its fingerprint (1a2b-3c4d-5e6f-7a8b)")
            ->type_name("")
            ->check(utf8_text());
    // Giving both is refused by the library itself; giving neither is caught in unpair().
    unpair_->add_flag("--all", v.all, "Forget every paired device")->excludes(v.device_option);
    value(unpair_, "--keychain-account", v.keychain_account, kKeychainHelp, "KEYCHAIN_ACCOUNT")->check(utf8_text());
  }

  void add_list_paired() {
    list_paired_ = app_.add_subcommand("list-paired", "Lists this host's key and its paired devices");
    value(list_paired_, "--keychain-account", other_values_.list_paired_keychain_account, kKeychainHelp,
          "KEYCHAIN_ACCOUNT")
        ->check(utf8_text());
  }

  base::Result<Cli, ParseError> to_cli() {
    // The first subcommand in this order that was parsed decides the result.
    if (serve_->parsed()) return serve();
    if (list_displays_->parsed()) return Cli{ListDisplays{}};
    if (list_encoders_->parsed()) return Cli{ListEncodersArgs{other_values_.list_encoders_monitor}};
    if (pair_->parsed()) return Cli{pair()};
    if (unpair_->parsed()) return unpair();
    if (list_paired_->parsed()) return Cli{ListPaired{KeysArgs{other_values_.list_paired_keychain_account}}};
    // Reached only when no subcommand was given. The words left over tell why: there were none,
    // the first is an unknown option, or it is a word that names no subcommand.
    const std::vector<std::string> extra = app_.remaining();
    if (extra.empty()) {
      // The library is not told that a subcommand is required, so its own error for that is built
      // here. The kind is passed along, as kind_of() would report it as a missing argument.
      return base::Err{error_of(
          CLI::RequiredError("a subcommand is required but one was not provided", CLI::ExitCodes::RequiredError),
          ParseError::Kind::MissingSubcommand)};
    }
    // An option such as `--verbose` without a subcommand is reported as an unknown argument.
    if (extra.front().starts_with("-")) return base::Err{error_of(CLI::ExtrasError(extra))};
    // The same exception type as above, so only the kind passed here marks `sevre` as a misspelled
    // subcommand.
    return base::Err{error_of(CLI::ExtrasError(fmt::format("the subcommand '{}' wasn't recognized", extra.front()),
                                               CLI::ExitCodes::ExtrasError),
                              ParseError::Kind::InvalidSubcommand)};
  }

  base::Result<Cli, ParseError> serve() {
    const ServeValues& v = serve_values_;
    ServeArgs a;
    a.listen = checked(parse_listen(v.listen));
    a.mux_listen = checked(parse_optional_listen(v.mux_listen));
    // Dereferenced without a test: one_of(kToggles) let through only words that from_word() finds.
    // The same holds for the other words below.
    a.discovery = *from_word(kToggles, v.discovery);
    a.usb = *from_word(kToggles, v.usb);
    // Stores what the parser returns, not the text as typed.
    for (const auto& serial : v.usb_devices) a.usb_devices.push_back(checked(parse_usb_serial(serial)));
    a.input = *from_word(kInputs, v.input);
    a.monitor = checked(parse_monitor_choice(v.monitor));
    a.source = *from_word(kSources, v.source);
    a.bitrate_kbps = v.bitrate_kbps;
    a.min_bitrate_kbps = v.min_bitrate_kbps;
    a.max_fps = v.max_fps;
    a.device_governor = *from_word(kToggles, v.device_governor);
    a.max_devices = v.max_devices;
    a.fec = checked(parse_fec(v.fec));
    // The alias has to be tested first, because kCodecs has no row for it and the lookup would
    // come back empty.
    a.codec = v.codec == kHevcAlias ? CodecChoice::Hevc : *from_word(kCodecs, v.codec);
    a.metrics_dir = v.metrics_dir;
    a.pairing_code = code_if(v.pairing_code_option, v.pairing_code);
    a.usb_confirm = *from_word(kToggles, v.usb_confirm);
    a.orientation = *from_word(kOrientations, v.orientation);
    a.follow_rotation = *from_word(kToggles, v.follow_rotation);
    a.keys.keychain_account = v.keychain_account;
    a.ephemeral_keys = v.ephemeral_keys;

    // The first broken rule is the one reported. Only the virtual display clashes with the test
    // pattern; a display index beside it is accepted.
    if (a.monitor.is_virtual() && a.source == PictureSource::TestPattern) {
      return conflict("--source test-pattern streams a generated picture and cannot be combined with --monitor virtual");
    }
    // Equal values pass, which is how a fixed bitrate is asked for.
    if (a.min_bitrate_kbps > a.bitrate_kbps) {
      return conflict(fmt::format("--min-bitrate-kbps ({}) is above --bitrate-kbps ({}), the highest bitrate",
                                  a.min_bitrate_kbps, a.bitrate_kbps));
    }
    // A list of serials would have no effect without the watcher, so it is refused and not
    // silently ignored.
    if (a.usb == Toggle::Off && !a.usb_devices.empty()) {
      return conflict("--usb-device limits the USB watcher, which --usb off turns off");
    }
    return Cli{std::move(a)};
  }

  // Has no rules across options and so cannot fail; every value was checked while parsing.
  PairArgs pair() const {
    const PairValues& v = pair_values_;
    PairArgs a;
    a.listen = checked(parse_listen(v.listen));
    a.mux_listen = checked(parse_optional_listen(v.mux_listen));
    a.discovery = *from_word(kToggles, v.discovery);
    a.pairing_code = code_if(v.pairing_code_option, v.pairing_code);
    a.timeout_s = v.timeout_s;
    a.keys.keychain_account = v.keychain_account;
    return a;
  }

  base::Result<Cli, ParseError> unpair() {
    const UnpairValues& v = unpair_values_;
    UnpairArgs a;
    // Stays unset when the argument was left out, which the test below relies on.
    if (v.device_option->count() > 0) a.device = v.device;
    a.all = v.all;
    a.keys.keychain_account = v.keychain_account;
    // CLI11 cannot be told that one of the two is needed by marking the argument as required, as
    // `--all` alone is valid.
    if (!a.device && !a.all) {
      return base::Err{error_of(
          CLI::RequiredError("the following required argument was not provided: DEVICE (or --all)",
                             CLI::ExitCodes::RequiredError))};
    }
    return Cli{std::move(a)};
  }

  base::Result<Cli, ParseError> conflict(std::string message) {
    // Uses the exception the library throws for options that exclude each other, so kind_of() and
    // the exit code treat both cases alike.
    return base::Err{error_of(CLI::ExcludesError(std::move(message), CLI::ExitCodes::ExcludesError))};
  }

  static ParseError::Kind kind_of(const CLI::ParseError& e) {
    using Kind = ParseError::Kind;
    // The library tells its errors apart by exception type, so the kind is found by trying the
    // types in turn.
    if (dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e))
      return Kind::DisplayHelp;
    if (dynamic_cast<const CLI::CallForVersion*>(&e)) return Kind::DisplayVersion;
    // Text that is no number and a number out of range are the same to the caller: `--max-fps 481`
    // and `--max-fps abc` both give InvalidValue.
    if (dynamic_cast<const CLI::ValidationError*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e))
      return Kind::InvalidValue;
    if (dynamic_cast<const CLI::ExcludesError*>(&e)) return Kind::ArgumentConflict;
    if (dynamic_cast<const CLI::RequiredError*>(&e)) return Kind::MissingRequired;
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) return Kind::UnknownArgument;
    // Takes in what has no kind of its own, such as an option given without its value.
    return Kind::Other;
  }

  // The error as the library prints it, against the whole command.
  ParseError error_of(const CLI::ParseError& e, std::optional<ParseError::Kind> kind = std::nullopt) {
    // exit() writes help and version to the first stream and errors to the second. Joining the two
    // yields the right text without asking which one was used.
    std::ostringstream out;
    std::ostringstream err;
    ParseError error;
    // A given kind wins over the exception's type, for cases where one type covers several kinds.
    error.kind = kind.value_or(kind_of(e));
    // Does not end the process in spite of its name: it prints to the given streams and returns
    // the code, 0 for help and version.
    error.exit_code = app_.exit(e, out, err);
    error.text = out.str() + err.str();
    const bool shown = error.kind == ParseError::Kind::DisplayHelp || error.kind == ParseError::Kind::DisplayVersion;
    // Stays empty for help and version, which are not failures.
    if (!shown) error.message = e.what();
    return error;
  }

  CLI::App app_;
  // These point to subcommands owned by app_ and are set by the add functions in the constructor.
  CLI::App* serve_ = nullptr;
  CLI::App* list_displays_ = nullptr;
  CLI::App* list_encoders_ = nullptr;
  CLI::App* pair_ = nullptr;
  CLI::App* unpair_ = nullptr;
  CLI::App* list_paired_ = nullptr;
  // Initialized before the constructor's body runs, so the defaults are in place when the add
  // functions bind the options and copy them into the help.
  ServeValues serve_values_;
  PairValues pair_values_;
  UnpairValues unpair_values_;
  OtherValues other_values_;
};

}  // namespace

// The reverse of from_word(). An alias is not kept: a codec given as "h265" prints as "hevc".
std::string_view word(Toggle v) { return word_in(kToggles, v); }
std::string_view word(InputChoice v) { return word_in(kInputs, v); }
std::string_view word(PictureSource v) { return word_in(kSources, v); }
std::string_view word(OrientationArg v) { return word_in(kOrientations, v); }
std::string_view word(CodecChoice v) { return word_in(kCodecs, v); }

std::vector<Codec> preference(CodecChoice choice) {
  switch (choice) {
    case CodecChoice::Auto:
      // Best first. AV1 stays in the list although a Mac does not encode it in hardware, so the
      // choice has to be narrowed to what the encoder supports.
      return {Codec::Av1, Codec::Hevc, Codec::H264};
    case CodecChoice::H264:
      return {Codec::H264};
    case CodecChoice::Hevc:
      return {Codec::Hevc};
    case CodecChoice::Av1:
      return {Codec::Av1};
  }
  // Reached only by a value outside the enum, which is treated as Auto. The switch has no default
  // label, so a compiler can warn when a new choice lacks its case.
  return {Codec::Av1, Codec::Hevc, Codec::H264};
}

std::string_view codec_name(Codec codec) { return host_core::stream_choice::codec_word(codec); }

std::vector<std::string> codec_names(std::span<const Codec> codecs) {
  std::vector<std::string> names;
  names.reserve(codecs.size());
  for (const Codec c : codecs) names.emplace_back(codec_name(c));
  return names;
}

// Prints the full text as the library laid it out, not the short message.
std::ostream& operator<<(std::ostream& out, const ParseError& e) { return out << e.text; }

base::Result<Cli, ParseError> Cli::parse_args(const std::vector<std::string>& words) {
  try {
    // A new Parser for each call, so values and counts of an earlier parse cannot leak into this
    // one.
    Parser parser;
    return parser.parse(words);
  } catch (const std::exception& e) {
    // Building the command cannot fail short of running out of memory.
    return base::Err{ParseError{ParseError::Kind::Other, e.what(), std::string(e.what()) + "\n", 1}};
  }
}

base::Result<std::string, std::string> parse_usb_serial(std::string_view text) {
  auto serial = usb_host::select::parse_serial(text);
  // Puts the typed text in front of the reason, so that with several serials it is clear which one
  // was refused.
  if (!serial.ok()) return base::Err{fmt::format("`{}`: {}", text, serial.error().text())};
  return std::move(serial).value();
}

base::Result<std::string, std::string> parse_pairing_code(std::string_view text) {
  // Returns the digits of the parsed code and not the text, so later code works with one form
  // however it was typed.
  if (auto code = transport::secure::pairing::PairingCode::parse(text)) return code->digits();
  return base::Err{fmt::format("`{}` is not a 6-digit pairing code", text)};
}

base::Result<MonitorChoice, std::string> parse_monitor_choice(std::string_view text) {
  // Blanks around the value are dropped before both readings: " +2 " becomes "+2", then "2", and
  // gives index 2.
  const std::string_view trimmed = usb_host::devices::trim(text);
  if (equal_ignoring_ascii_case(trimmed, "virtual")) return MonitorChoice::virtual_display();
  std::string_view digits = trimmed;
  // from_chars does not accept a plus sign. A lone "+" leaves nothing behind and is refused by the
  // test for empty digits.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::size_t position = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  const bool only_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // All conditions are needed for an index: "2x" stops before the end, "-1" is not all digits, and
  // a number too large for size_t sets ec.
  if (!digits.empty() && only_digits && ec == std::errc() && end == digits.data() + digits.size()) {
    return MonitorChoice::index(position);
  }
  return base::Err{fmt::format("`{}` is neither a display index (0, 1, ...) nor `virtual`", trimmed)};
}

base::Result<OptionalListen, std::string> parse_optional_listen(std::string_view text) {
  const std::string_view trimmed = usb_host::devices::trim(text);
  // An empty value is a success that means the listener is disabled; an error is kept for text
  // that cannot be read.
  if (equal_ignoring_ascii_case(trimmed, "off")) return OptionalListen{};
  if (auto address = SocketAddr::parse(trimmed)) return OptionalListen{*address};
  return base::Err{fmt::format("`{}` is neither `off` nor an address:port such as 127.0.0.1:47801", text)};
}

base::Result<transport::fec::FecMode, std::string> parse_fec(std::string_view text) {
  // The text goes to the mode's parser untrimmed, and the message names the forms it may take.
  if (auto mode = transport::fec::FecMode::parse(text)) return *mode;
  return base::Err{fmt::format("`{}` is not auto, off or a group size from 2 to 63", text)};
}

}  // namespace macos_host::cli
