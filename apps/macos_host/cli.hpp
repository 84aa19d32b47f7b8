#pragma once
// The host's command line, `macos-host`: six subcommands with their options,
// value names, defaults, value parsers and help, and the checks that run
// after parsing. In this system it is the one source of the serve settings:
// the engine parses `macos-host serve --metrics-dir <folder>` and keeps the
// ServeArgs, so every other setting is the default below. What the
// subcommands do as a program of their own is not part of it.
//
// Parsing is on CLI11, which supplies the help and usage texts, its own
// error wording and the help and version flags. Nothing here logs; no
// exception leaves parse_args.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/protocol.hpp"
#include "transport/fec.hpp"
#include "transport/net.hpp"

namespace macos_host::cli {

inline constexpr std::string_view kCommandName = "macos-host";
inline constexpr std::string_view kVersion = "0.1.2";
// How many devices may stream at once: `--max-devices` takes 1 to this.
inline constexpr std::uint32_t kMaxDevices = 8;

// The word-valued settings, matched exactly; a variant's number is its place
// in its list of words.
enum class Toggle : std::uint8_t { On, Off };
enum class InputChoice : std::uint8_t { On, Off, Log };
enum class PictureSource : std::uint8_t { Monitor, TestPattern };
enum class OrientationArg : std::uint8_t { Landscape, Portrait, Ask };
enum class CodecChoice : std::uint8_t { Auto, H264, Hevc, Av1 };  // "h265" is read as Hevc

std::string_view word(Toggle v);
std::string_view word(InputChoice v);
std::string_view word(PictureSource v);
std::string_view word(OrientationArg v);
std::string_view word(CodecChoice v);

// The codecs to offer, best first: auto is AV1, HEVC, H.264; a codec alone
// otherwise.
std::vector<protocol::Codec> preference(CodecChoice choice);
// "h264", "hevc" or "av1".
std::string_view codec_name(protocol::Codec codec);
std::vector<std::string> codec_names(std::span<const protocol::Codec> codecs);

// A display by its position in the listing, or one virtual display per
// device, sized for its panel.
class MonitorChoice {
 public:
  static MonitorChoice index(std::size_t position) { return MonitorChoice(false, position); }
  static MonitorChoice virtual_display() { return MonitorChoice(true, 0); }

  bool is_virtual() const { return virtual_; }
  // The position; 0 for a virtual display.
  std::size_t position() const { return position_; }

  bool operator==(const MonitorChoice&) const = default;

 private:
  MonitorChoice(bool is_virtual, std::size_t position) : virtual_(is_virtual), position_(position) {}
  bool virtual_;
  std::size_t position_;
};

// A listener's address, or none when it is off.
using OptionalListen = std::optional<transport::net::SocketAddr>;

// Where the keys are.
struct KeysArgs {
  std::string keychain_account;
  bool operator==(const KeysArgs&) const = default;
};

// Arguments of `serve`.
struct ServeArgs {
  transport::net::SocketAddr listen;
  OptionalListen mux_listen;
  Toggle discovery = Toggle::On;
  Toggle usb = Toggle::On;
  std::vector<std::string> usb_devices;  // USB serial numbers, as given
  InputChoice input = InputChoice::On;
  MonitorChoice monitor = MonitorChoice::index(0);
  PictureSource source = PictureSource::Monitor;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t min_bitrate_kbps = 0;
  std::uint32_t max_fps = 0;
  Toggle device_governor = Toggle::On;
  std::uint32_t max_devices = 0;
  transport::fec::FecMode fec = transport::fec::FecMode::automatic();
  CodecChoice codec = CodecChoice::Auto;
  std::filesystem::path metrics_dir;
  std::optional<std::string> pairing_code;  // the six digits
  Toggle usb_confirm = Toggle::Off;
  OrientationArg orientation = OrientationArg::Landscape;
  Toggle follow_rotation = Toggle::Off;
  KeysArgs keys;
  bool ephemeral_keys = false;

  bool operator==(const ServeArgs&) const = default;
};

struct ListDisplays {
  bool operator==(const ListDisplays&) const = default;
};

// Arguments of `list-encoders`.
struct ListEncodersArgs {
  std::size_t monitor = 0;
  bool operator==(const ListEncodersArgs&) const = default;
};

// Arguments of `pair`.
struct PairArgs {
  transport::net::SocketAddr listen;
  OptionalListen mux_listen;
  Toggle discovery = Toggle::On;
  std::optional<std::string> pairing_code;
  std::uint64_t timeout_s = 0;
  KeysArgs keys;
  bool operator==(const PairArgs&) const = default;
};

// Arguments of `unpair`.
struct UnpairArgs {
  std::optional<std::string> device;  // as typed
  bool all = false;
  KeysArgs keys;
  bool operator==(const UnpairArgs&) const = default;
};

struct ListPaired {
  KeysArgs keys;
  bool operator==(const ListPaired&) const = default;
};

// One alternative per subcommand, in the order of the help.
using Command = std::variant<ServeArgs, ListDisplays, ListEncodersArgs, PairArgs, UnpairArgs, ListPaired>;

// A command line that was not a command to run: help or the version asked
// for, or a mistake. `text` is what to print, as the parser formats it.
struct ParseError {
  enum class Kind : std::uint8_t {
    DisplayHelp,
    DisplayVersion,
    InvalidValue,        // a value parser or range check refused a value
    ArgumentConflict,    // arguments that cannot go together
    MissingRequired,     // an argument that must be given was not
    UnknownArgument,     // words the command does not take
    InvalidSubcommand,   // a first word that names no subcommand
    MissingSubcommand,   // no subcommand at all
    Other,
  };

  Kind kind = Kind::Other;
  std::string message;  // the one-line reason ("--fec: `1` is not auto, ...")
  std::string text;     // the whole output, ending in a newline
  int exit_code = 0;    // 0 for help and version, which go to standard output

  bool operator==(const ParseError&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ParseError& e);

struct Cli {
  Command command;

  // `words` as a program gets them, the program name first.
  static base::Result<Cli, ParseError> parse_args(const std::vector<std::string>& words);

  bool operator==(const Cli&) const = default;
};

// The value parsers: the value, or the reason a value was refused.
// A USB serial as the USB watcher takes it, trimmed.
base::Result<std::string, std::string> parse_usb_serial(std::string_view text);
// Six digits; spaces and hyphens between them are dropped.
base::Result<std::string, std::string> parse_pairing_code(std::string_view text);
// A display position, or "virtual" in any case.
base::Result<MonitorChoice, std::string> parse_monitor_choice(std::string_view text);
// "off" in any case, or an address and port.
base::Result<OptionalListen, std::string> parse_optional_listen(std::string_view text);
// "off", "auto" or a parity group size from 2 to 63.
base::Result<transport::fec::FecMode, std::string> parse_fec(std::string_view text);

}  // namespace macos_host::cli
