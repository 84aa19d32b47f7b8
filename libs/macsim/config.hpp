#pragma once
// What the stand-in is told: the typed settings of macsim::control(), and the
// strict readers of the two outside sources of them, the environment and the
// control file. Pure functions; a failure is one line naming the variable or
// key and the value.
//
// Environment, read at first use:
//   SIDEWELL_SIM_DISPLAYS          "1:1920x1080@60;2:2880x1800@60:hidpi" (pixels; the first is main)
//   SIDEWELL_SIM_SCREEN_RECORDING  granted | denied | until-requested
//   SIDEWELL_SIM_ACCESSIBILITY     on | off
//   SIDEWELL_SIM_VIRTUAL_DISPLAYS  on | off
//   SIDEWELL_SIM_KEYCHAIN_DIR      the keychain's folder (else $HOME/.local/share/sidewell-sim/keychain)
//   SIDEWELL_SIM_LANGUAGES         "fr-CA,en-GB": NSLocale.preferredLanguages, best first ("" for none)
//   SIDEWELL_SIM_DEFAULTS          a JSON object: the persistent domain NSGlobalDomain
//   SIDEWELL_SIM_CONTROL           a JSON control file, re-read when it changes
//   SIDEWELL_SIM_TRACE             a file the trace is appended to as JSON lines

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "macsim/input_config.hpp"

namespace macsim {

inline constexpr std::uint32_t kMaxSide = 8192;
inline constexpr double kMaxRefreshHz = 480;
inline constexpr std::size_t kMaxDisplays = 16;

// One display of the window server, in pixels. HiDPI displays show their
// desktop at two pixels per point.
struct DisplaySpec {
  std::uint32_t id = 1;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  double refresh_hz = 60;
  bool hidpi = false;
  bool operator==(const DisplaySpec&) const = default;
};

enum class ScreenRecording { kGranted, kDenied, kUntilRequested };
enum class OnlineRule { kAfterDelay, kNever, kAfterWake };
enum class ListingAnswer { kContent, kError, kNeither, kHold };

struct MethodKey {
  std::string class_name;
  std::string selector;
  auto operator<=>(const MethodKey&) const = default;
};

struct VirtualDisplayControl {
  bool available = true;  // false: the four private classes are missing
  std::set<std::string> missing_classes;
  std::set<MethodKey> missing_selectors;
  std::map<MethodKey, std::string> encodings;  // full type strings, "v@:Q"
  bool dispatch_queue_only = false;            // the descriptor answers setDispatchQueue: only
  bool termination_handler = true;             // the descriptor answers setTerminationHandler:
  OnlineRule online = OnlineRule::kAfterDelay;
  std::chrono::milliseconds online_delay{30};
  bool refuse_settings = false;  // applySettings: answers NO
  bool display_id_zero = false;  // displayID answers 0
  bool hidpi_modes = true;       // false: a HiDPI display gets its modes at 1x only
  bool operator==(const VirtualDisplayControl&) const = default;
};

struct ListingControl {
  ListingAnswer answer = ListingAnswer::kContent;
  std::string error_domain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
  std::int64_t error_code = -3802;
  std::string error_description = "the stand-in failed the listing";
  bool operator==(const ListingControl&) const = default;
};

// Screen capture streams (SCStream).
enum class StreamClock {
  kReal,    // each stream ticks by itself on the stand-in's clock
  kDriven,  // streams tick only as advance_stream_clock moves their clock
};

struct StreamControl {
  StreamClock clock = StreamClock::kReal;
  // A running stream stops itself with this error once it has delivered so
  // many complete frames (and stop_streams stops every one with it now).
  std::optional<std::uint64_t> stop_after_frames;
  std::string stop_domain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
  std::int64_t stop_code = -3805;
  std::string stop_description = "the stand-in stopped the stream";
  bool hold_start = false;  // startCaptureWithCompletionHandler: never answers
  bool hold_stop = false;   // stopCaptureWithCompletionHandler: never answers
  std::optional<std::int64_t> add_output_error;  // addStreamOutput:... fails with this code
  // Where the cursor is drawn, in global points; none: the main display's centre.
  std::optional<std::pair<double, double>> cursor;
  bool operator==(const StreamControl&) const = default;
};

// CoreVideo pixel buffers.
struct PixelBufferControl {
  std::optional<std::int32_t> create_error;  // CVReturn of CVPixelBufferCreate
  std::optional<std::int32_t> lock_error;    // ... of CVPixelBufferLockBaseAddress
  std::optional<std::int32_t> unlock_error;  // ... of CVPixelBufferUnlockBaseAddress
  bool short_rows = false;                   // new BGRA buffers have rows 4 bytes short
  bool operator==(const PixelBufferControl&) const = default;
};

// VideoToolbox compression sessions. Frames count from 0 in each session.
struct EncoderControl {
  std::set<std::string> refuse_codecs;  // "avc1", "hvc1": no encoder is found
  bool refuse_low_latency = false;      // nor one with low-latency rate control
  std::set<std::string> refuse_properties;  // keys ("AverageBitRate") refused as not supported
  bool software = false;                    // the session says it runs in software
  std::optional<std::uint64_t> error_from_frame;  // these frames fail with error_status
  std::int32_t error_status = -12911;
  std::optional<std::uint64_t> drop_from_frame;   // these frames are dropped
  std::set<std::uint64_t> drop_frames;            // these frames are dropped on the session's thread
  std::set<std::uint64_t> drop_at_submit;         // these are dropped at once: EncodeFrame's flags say so
  std::optional<std::uint64_t> stall_from_frame;  // these frames never come out
  bool late_callback = false;  // a frame still inside at Invalidate comes out once more as the session goes
  bool ignore_force = false;                      // a forced keyframe comes out as a delta frame
  int nal_length_size = 4;                        // 2 or 4
  bool inline_parameter_sets = false;             // keyframes also carry their parameter sets
  bool no_pps = false;                            // the format description lacks the PPS
  std::chrono::milliseconds delay{0};             // each frame comes out this much later
  bool operator==(const EncoderControl&) const = default;
};

// One of the computer's names as SystemConfiguration answers it: this
// machine's own, a given text, or none.
struct NameAnswer {
  enum class Source : std::uint8_t { kMachine, kGiven, kNone };
  Source source = Source::kMachine;
  std::string text;  // kGiven
  bool operator==(const NameAnswer&) const = default;
};

struct SystemConfigurationControl {
  NameAnswer computer_name;    // the machine's: the pretty name in machine_info, when set
  NameAnswer local_host_name;  // the machine's: the static host name in hostname_file
  std::string machine_info = "/etc/machine-info";
  std::string hostname_file = "/etc/hostname";
  bool operator==(const SystemConfigurationControl&) const = default;
};

// Security's generic-password items (security.hpp).
struct KeychainControl {
  std::string folder;                       // empty: no keychain is available
  std::optional<std::int32_t> read_error;   // SecItemCopyMatching fails with this status
  std::optional<std::int32_t> write_error;  // SecItemAdd and SecItemUpdate fail with this status
  bool operator==(const KeychainControl&) const = default;
};

// The user's language settings (NSLocale, NSUserDefaults).
struct LocaleControl {
  std::vector<std::string> languages{"en-US"};  // NSLocale.preferredLanguages
  std::string defaults_file;  // JSON object of NSGlobalDomain; empty: no such domain
  bool operator==(const LocaleControl&) const = default;
};

struct Control {
  ScreenRecording screen_recording = ScreenRecording::kGranted;
  bool accessibility = true;
  InputControl input;  // the HID system and the cursor
  std::vector<DisplaySpec> displays{DisplaySpec{}};
  bool displays_asleep = false;  // a display released now lingers until a wake
  bool activity = true;          // the framebuffers change from frame to frame
  std::set<std::uint32_t> no_current_mode;
  bool mode_lists = true;  // false: CGDisplayCopyAllDisplayModes answers NULL
  std::optional<std::int32_t> online_list_error;  // CGError of CGGetOnlineDisplayList
  std::optional<std::int32_t> begin_configuration_error;
  std::optional<std::int32_t> configure_error;
  std::optional<std::int32_t> complete_configuration_error;
  std::optional<std::int32_t> assertion_error;      // IOReturn of IOPMAssertionCreateWithName
  std::optional<std::int32_t> user_activity_error;  // IOReturn of IOPMAssertionDeclareUserActivity
  VirtualDisplayControl virtual_displays;
  ListingControl listing;
  StreamControl stream;
  PixelBufferControl pixel_buffers;
  EncoderControl encoder;
  SystemConfigurationControl system_configuration;
  KeychainControl keychain;
  LocaleControl locale;
  // False: CFStringGetCStringPtr answers NULL, as CoreFoundation may for any string.
  bool direct_string_pointers = true;
  double time_scale = 1;  // the stand-in's clock runs this many times as fast
  bool trace = true;      // keep the trace in memory
  bool operator==(const Control&) const = default;
};

// A control file may also ask for things to happen when it is read.
struct ControlActions {
  std::vector<std::uint32_t> terminate;  // virtual displays macOS removes
};

struct ControlFile {
  Control control;
  ControlActions actions;
};

// "1:1920x1080@60;2:2880x1800@60:hidpi": unique non-zero ids, sides 1 to
// 8192 (even on a HiDPI display), 1 to 480 Hz (up to three decimals), 1 to 16
// displays.
base::Result<std::vector<DisplaySpec>, std::string> parse_displays(std::string_view text);

// "fr-CA,en-GB": non-empty UTF-8 entries; "" is no language at all.
base::Result<std::vector<std::string>, std::string> parse_languages(std::string_view text);

// The settings the environment gives, over the defaults; `get` answers a
// variable's value or none.
base::Result<Control, std::string> control_from_environment(
    const std::function<std::optional<std::string>(const char*)>& get);

// The control file's keys over `base` (keys absent keep base's values).
// Strict JSON: no repeated or unknown key, each value of its type and range.
base::Result<ControlFile, std::string> read_control_file(const Control& base, std::string_view json);

}  // namespace macsim
