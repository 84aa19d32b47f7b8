// sidewell-engine: the whole application service without a window. It runs
// the engine over the macOS platform layer on the stand-in Mac (its keys in
// the stand-in's keychain), or with --platform test over the test platform
// (the moving test pattern, keys in memory); its settings and log live in a
// data folder. It speaks on its standard streams what the window would see
// and do:
//
//   stdout  the address banner once the engine serves, "pairing: code {} for
//           {}" whenever a new code is shown, each state as "sw-state {json}"
//           (a state equal to the last one printed is not printed again) and
//           each notification as "sw-notification {json}"; each stdin
//           request's "answer {json}" and "error {json}" for a line that is
//           not one
//   stdin   one JSON array per line naming an engine operation and its
//           arguments, e.g. ["connect","connect:net:00000000000004d2"]
//   stderr  the platform's session lines, and one line for each new reason
//           the engine is not ready (a port held elsewhere, say) or did not
//           start
//
// The main thread is the stand-in Mac's main thread: it pumps the main queue
// for as long as the engine runs, since virtual displays are made and
// removed there. Standard input and the signals are read on a thread of
// their own. SIGINT or SIGTERM (or ["quit"]) stops it there, while the main
// thread keeps pumping: every session ends, the displays are released and
// every thread is joined before it exits with 0. Standard output gone (its
// reader ended, say) stops it the same way. A start that fails prints the
// failure state and its reason and exits with 1.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/number.hpp"
#include "base/thread.hpp"
#include "dns_sd/service.hpp"
#include "host_app/files.hpp"
#include "host_app/service.hpp"
#include "host_app/testing/test_platform.hpp"
#include "host_core/testing/platform.hpp"
#include "macos_host/apple/app_service.hpp"
#include "macos_host/apple/displays.hpp"
#include "macos_host/apple/platform.hpp"
#include "macos_host/cli.hpp"
#include "macsim/control.hpp"
#include "secret_store/keychain.hpp"
#include "transport/net.hpp"

namespace {

using host_app::service::AppService;
using macos_host::cli::kMaxDevices;
using nlohmann::json;
using transport::net::IpAddr;
using transport::net::SocketAddr;

constexpr std::uint16_t kDefaultPortBase = 47800;
constexpr std::size_t kMaxLine = 64 * 1024;

enum class PlatformChoice { Mac, Test };

struct Options {
  PlatformChoice platform = PlatformChoice::Mac;
  std::optional<std::filesystem::path> keychain_dir;
  std::filesystem::path data_dir = "sidewell-data";
  std::uint16_t port_base = kDefaultPortBase;
  std::size_t max_devices = 1;
  std::vector<SocketAddr> search_targets;
  std::optional<std::uint16_t> invite_port;
};

constexpr std::string_view kUsage =
    "usage: sidewell-engine [--platform mac|test] [--keychain-dir DIR] [--data-dir DIR]\n"
    "                       [--port-base N] [--max-devices N]\n"
    "                       [--search-target ADDRESS:PORT]... [--invite-port N]\n"
    "\n"
    "Runs the KIVORA engine without a window, streaming the simulated Mac's screens\n"
    "(or, over the test platform, a moving test pattern). States and notifications go\n"
    "to standard output as JSON; standard input takes one JSON array per line naming\n"
    "an operation, e.g. [\"pair_new_device\"].\n"
    "\n"
    "  --platform mac|test      mac: the macOS platform layer on the stand-in Mac, keys in its\n"
    "                           keychain (default); test: the test platform, keys in memory\n"
    "  --keychain-dir DIR       the stand-in keychain's folder; default $SIDEWELL_SIM_KEYCHAIN_DIR,\n"
    "                           else ~/.local/share/sidewell-sim/keychain\n"
    "  --data-dir DIR           settings, log, lock and session reports; default ./sidewell-data\n"
    "  --port-base N            TCP N (0.0.0.0), TCP N+1 (127.0.0.1, adb reverse) and UDP N+2\n"
    "                           (LAN discovery); default 47800\n"
    "  --max-devices N          devices that may stream at the same time; default 1\n"
    "  --search-target A:P      where device searches go (repeatable); default: broadcast\n"
    "  --invite-port N          the devices' UDP port for invites; default 47803\n";

// The mistake, naming the word, then the usage.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "sidewell-engine: %s\n\n%s", message.c_str(), kUsage.data());
  return 2;
}

std::variant<Options, int> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    const bool known = arg == "--data-dir" || arg == "--port-base" || arg == "--max-devices" ||
                       arg == "--search-target" || arg == "--invite-port" || arg == "--platform" ||
                       arg == "--keychain-dir";
    if (!known) return usage_error(fmt::format("unknown argument \"{}\"", arg));
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--platform") {
      if (value != "mac" && value != "test") {
        return usage_error(fmt::format("--platform must be mac or test, not \"{}\"", value));
      }
      options.platform = value == "mac" ? PlatformChoice::Mac : PlatformChoice::Test;
    } else if (arg == "--keychain-dir") {
      if (value.empty()) return usage_error("--keychain-dir needs a folder");
      options.keychain_dir = std::filesystem::absolute(std::filesystem::path(value));
    } else if (arg == "--data-dir") {
      if (value.empty()) return usage_error("--data-dir needs a folder");
      options.data_dir = std::filesystem::path(value);
    } else if (arg == "--port-base") {
      // Three ports from the base, each announced as it is: no 0 here.
      const auto port_base = base::parse_number<std::uint32_t>(value, 1, 65533);
      if (!port_base) return usage_error(fmt::format("--port-base must be a port from 1 to 65533, not \"{}\"", value));
      options.port_base = static_cast<std::uint16_t>(*port_base);
    } else if (arg == "--max-devices") {
      const auto count = base::parse_number<std::size_t>(value, 1, kMaxDevices);
      if (!count) {
        return usage_error(fmt::format("--max-devices must be 1 to {}, not \"{}\"", kMaxDevices, value));
      }
      options.max_devices = *count;
    } else if (arg == "--search-target") {
      const auto target = SocketAddr::parse(value);
      if (!target || target->port == 0) {
        return usage_error(fmt::format("--search-target must be an address and port, not \"{}\"", value));
      }
      options.search_targets.push_back(*target);
    } else {
      const auto port = base::parse_number<std::uint32_t>(value, 1, 65535);
      if (!port) return usage_error(fmt::format("--invite-port must be a port from 1 to 65535, not \"{}\"", value));
      options.invite_port = static_cast<std::uint16_t>(*port);
    }
  }
  return options;
}

// Standard output, whole lines only, flushed at once: harnesses read it.
// Once a write fails (its reader gone: EPIPE) nothing more is written and
// the engine is to stop.
class Output {
 public:
  void line(std::string_view prefix, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (gone_.load()) return;
    std::fwrite(prefix.data(), 1, prefix.size(), stdout);
    std::fputc(' ', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    flush_locked();
  }
  void text(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (gone_.load()) return;
    std::fputs(text.c_str(), stdout);
    flush_locked();
  }
  bool gone() const { return gone_.load(); }

 private:
  void flush_locked() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) gone_.store(true);
  }

  std::mutex mutex_;
  std::atomic<bool> gone_{false};
};

// One line on standard error, however many lines the text held.
void stderr_line(std::string line) {
  host_app::files::as_one_line(line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

void error_line(std::string_view text) { stderr_line(fmt::format("sidewell-engine: {}", text)); }

// The window's side: states and notifications as lines, a pairing line
// whenever the state shows a code it did not show before, the banner once
// the engine first serves (so only once it is bound), and on standard error
// each new reason it is not ready. Called on "host-app" only.
class Window {
 public:
  Window(Output& out, std::string banner) : out_(out), banner_(std::move(banner)) {}

  void on_event(host_app::service::EngineEvent event) {
    if (auto* state = std::get_if<host_app::service::StateEvent>(&event)) {
      on_state(*state->state);
    } else if (auto* notification = std::get_if<host_app::service::NotificationEvent>(&event)) {
      out_.line("sw-notification", host_app::view::json_text(notification->notification));
    }
  }

 private:
  void on_state(const host_app::view::AppState& state) {
    const auto& engine = state.engine;
    if (engine.state == "ready" && !banner_.empty()) out_.text(std::exchange(banner_, std::string()));
    if (engine.state != "failed") {
      failure_.reset();
    } else if (engine.note && engine.note != failure_) {
      failure_ = engine.note;
      error_line(*failure_);
    }
    const auto& pairing = state.pairing;
    if (pairing && pairing != shown_) {
      std::string line = fmt::format("pairing: code {} for {}", pairing->code, pairing->for_device.value_or("a new device"));
      host_app::files::as_one_line(line);
      out_.text(line + "\n");
    }
    shown_ = pairing;
    // While the engine starts the same state comes every turn.
    std::string text = host_app::view::json_text(state);
    if (text == last_state_) return;
    out_.line("sw-state", text);
    last_state_ = std::move(text);
  }

  Output& out_;
  std::string banner_;  // empty once printed
  std::optional<host_app::view::PairingCodeView> shown_;
  std::optional<std::string> failure_;  // the reason last told on standard error
  std::string last_state_;
};

// ---- requests on standard input ----

struct Request {
  std::string operation;
  json args;  // an array
};

using Answer = json;
using Operation = std::function<std::optional<Answer>(AppService&, const json& args)>;

bool is_text(const json& v) { return v.is_string(); }
bool is_flag(const json& v) { return v.is_boolean(); }

// Argument checks per shape; none when the arguments do not fit.
template <class F>
Operation with_text(F f) {
  return [f](AppService& s, const json& a) -> std::optional<Answer> {
    if (a.size() != 1 || !is_text(a[0])) return std::nullopt;
    return f(s, a[0].get<std::string>());
  };
}
template <class F>
Operation with_text_text(F f) {
  return [f](AppService& s, const json& a) -> std::optional<Answer> {
    if (a.size() != 2 || !is_text(a[0]) || !is_text(a[1])) return std::nullopt;
    return f(s, a[0].get<std::string>(), a[1].get<std::string>());
  };
}
template <class F>
Operation with_text_flag(F f) {
  return [f](AppService& s, const json& a) -> std::optional<Answer> {
    if (a.size() != 2 || !is_text(a[0]) || !is_flag(a[1])) return std::nullopt;
    return f(s, a[0].get<std::string>(), a[1].get<bool>());
  };
}
template <class F>
Operation with_flag(F f) {
  return [f](AppService& s, const json& a) -> std::optional<Answer> {
    if (a.size() != 1 || !is_flag(a[0])) return std::nullopt;
    return f(s, a[0].get<bool>());
  };
}
template <class F>
Operation with_nothing(F f) {
  return [f](AppService& s, const json& a) -> std::optional<Answer> {
    if (!a.empty()) return std::nullopt;
    return f(s);
  };
}

const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table{
      {"connect", with_text([](AppService& s, const std::string& id) { return Answer(s.connect(id)); })},
      {"disconnect", with_nothing([](AppService& s) { s.disconnect(); return Answer(nullptr); })},
      {"disconnect_device",
       with_text([](AppService& s, const std::string& id) { return Answer(s.disconnect_device(id)); })},
      {"refresh", with_nothing([](AppService& s) { s.refresh(); return Answer(nullptr); })},
      {"cable_target", with_text([](AppService& s, const std::string& id) {
         const auto target = s.cable_target(id);
         if (!target) return Answer(nullptr);
         return Answer{{"name", target->name}, {"instanceId", target->instance_id},
                       {"setUpForCable", target->set_up_for_cable}};
       })},
      {"allow_input", with_flag([](AppService& s, bool on) { s.allow_input(on); return Answer(nullptr); })},
      {"pair_new_device", with_nothing([](AppService& s) { s.pair_new_device(); return Answer(nullptr); })},
      {"cancel_pairing", with_nothing([](AppService& s) { s.cancel_pairing(); return Answer(nullptr); })},
      {"forget", with_text([](AppService& s, const std::string& id) { return Answer(s.forget(id)); })},
      {"choose_orientation", [](AppService& s, const json& a) -> std::optional<Answer> {
         if (a.size() != 3 || !is_text(a[0]) || !is_text(a[1]) || !is_flag(a[2])) return std::nullopt;
         return Answer(s.choose_orientation(a[0].get<std::string>(), a[1].get<std::string>(), a[2].get<bool>()));
       }},
      {"set_device_orientation", with_text_text([](AppService& s, const std::string& id, const std::string& w) {
         return Answer(s.set_device_orientation(id, w));
       })},
      {"turn_device", with_text_text([](AppService& s, const std::string& id, const std::string& w) {
         return Answer(s.turn_device(id, w));
       })},
      {"set_follow_rotation", with_text_flag([](AppService& s, const std::string& id, bool on) {
         return Answer(s.set_follow_rotation(id, on));
       })},
      {"set_nickname", with_text_text([](AppService& s, const std::string& id, const std::string& name) {
         return Answer(s.set_nickname(id, name));
       })},
      {"set_favorite", with_text_flag([](AppService& s, const std::string& id, bool on) {
         return Answer(s.set_favorite(id, on));
       })},
      {"set_device_video", with_text_text([](AppService& s, const std::string& id, const std::string& w) {
         return Answer(s.set_device_video(id, w));
       })},
      {"set_device_frame_rate", with_text_text([](AppService& s, const std::string& id, const std::string& w) {
         return Answer(s.set_device_frame_rate(id, w));
       })},
      {"log_line", with_text([](AppService& s, const std::string& line) { s.log_line(line); return Answer(nullptr); })},
  };
  return table;
}

std::string error_json(std::string_view reason) { return json{{"reason", reason}}.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs one line. True when it asked to quit.
bool run_line(AppService& service, std::string_view line, Output& out) {
  const json parsed = json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty() || !parsed[0].is_string()) {
    out.line("error", error_json("a request is a JSON array that starts with an operation's name"));
    return false;
  }
  const std::string name = parsed[0].get<std::string>();
  const json args(parsed.begin() + 1, parsed.end());
  if (name == "quit") {
    if (!args.empty()) {
      out.line("error", error_json("quit takes no arguments"));
      return false;
    }
    out.line("answer", json{{"operation", name}, {"result", nullptr}}.dump());
    return true;
  }
  const auto& table = operations();
  const auto found = table.find(name);
  if (found == table.end()) {
    out.line("error", error_json(fmt::format("there is no operation \"{}\"", name)));
    return false;
  }
  const auto answer = found->second(service, args);
  if (!answer) {
    out.line("error", error_json(fmt::format("{} does not take these arguments", name)));
    return false;
  }
  out.line("answer", json{{"operation", name}, {"result", *answer}}.dump(-1, ' ', false, json::error_handler_t::replace));
  return false;
}

// Lines of standard input, cut at line feeds; a line too long is refused
// whole.
class LineReader {
 public:
  // Reads what is there; false at end of input.
  bool fill(const std::function<void(std::string_view)>& on_line, const std::function<void()>& on_too_long) {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && errno == EINTR;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (too_long_) {
          on_too_long();
        } else {
          on_line(pending_);
        }
        pending_.clear();
        too_long_ = false;
      } else if (!too_long_) {
        pending_.push_back(chunk[i]);
        if (pending_.size() > kMaxLine) {
          too_long_ = true;
          pending_.clear();
        }
      }
    }
    return true;
  }

 private:
  std::string pending_;
  bool too_long_ = false;
};

// The start options of the chosen platform, with the program's folders and
// ports over the platform's own choices.
host_app::service::StartOptions start_options(const Options& options, const std::filesystem::path& data_dir) {
  const std::uint16_t base = options.port_base;
  const base::LogSink session_log = [](std::string_view text) { stderr_line(std::string(text)); };
  host_app::service::StartOptions start;
  if (options.platform == PlatformChoice::Mac) {
    start = macos_host::apple::app_service::start_options(true);
    start.platform_factory = [max = options.max_devices](const std::filesystem::path& metrics) {
      auto platform = macos_host::apple::platform::MacPlatform::create(metrics);
      platform->set_max_devices(static_cast<std::uint32_t>(max));
      return std::unique_ptr<host_app::app::Platform>(std::move(platform));
    };
  } else {
    const auto defaults = host_app::app::HostAppConfig::create({}, nullptr);
    start.firewall_hint = defaults.firewall_hint;
    start.usb_hint = defaults.usb_hint;
    start.platform_factory = [&options, session_log](const std::filesystem::path& metrics) {
      return std::make_unique<host_app::testing::TestPlatform>(
          metrics, options.max_devices, std::make_shared<host_app::testing::TestPlatformState>(), session_log);
    };
    start.open_keys = [](const std::filesystem::path&, host_core::pairing::HostLabel label, base::LogSink log) {
      return host_core::testing::open_host_security(std::move(label),
                                                    std::make_shared<host_core::testing::KeychainItem>(), log);
    };
    start.adjust = [](host_app::app::HostAppConfig& config) { config.service_discovery = dns_sd::system(); };
  }
  start.data_folder = data_dir;
  start.client_kind = "headless engine";
  start.adjust = [&options, base, platform = std::move(start.adjust)](host_app::app::HostAppConfig& config) {
    platform(config);
    config.control_listen = SocketAddr{IpAddr::v4(0, 0, 0, 0), base};
    config.stream_listen = SocketAddr{IpAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(base + 1)};
    config.discovery.address = SocketAddr{IpAddr::v4(0, 0, 0, 0), static_cast<std::uint16_t>(base + 2)};
    if (!options.search_targets.empty()) config.search_targets = options.search_targets;
    if (options.invite_port) config.invite_port = *options.invite_port;
  };
  return start;
}

std::string keys_line(const Options& options) {
  if (options.platform == PlatformChoice::Test) return "Keys are kept in memory: devices pair again on every run.";
  const std::string account = macos_host::apple::app_service::keychain_account(host_app::files::system_env);
  return fmt::format("Keys are in {}, kept unencrypted by the stand-in in {}.",
                     secret_store::keychain::describe(secret_store::keychain::kHostKeysService, account),
                     macsim::control().get().keychain.folder);
}

// Standard input and the signals, until a quit or until standard output is
// gone (its reader ended, or a write failed); then the engine stops here,
// while the main thread pumps. Sets `done` when it has.
void serve_requests(AppService service, int signals, Output& out, std::atomic<bool>& done) {
  LineReader reader;
  bool input_open = true;
  bool quit = false;
  while (!quit && !out.gone()) {
    // Asked for nothing, standard output still reports an error or hang-up:
    // a pipe whose reader closed is seen before anything is written to it.
    pollfd fds[3] = {{signals, POLLIN, 0}, {STDOUT_FILENO, 0, 0},
                     {STDIN_FILENO, static_cast<short>(input_open ? POLLIN : 0), 0}};
    if (::poll(fds, input_open ? 3 : 2, 250) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (input_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      input_open = reader.fill([&](std::string_view line) { quit = quit || run_line(service, line, out); },
                               [&] { out.line("error", error_json("a request is at most 64 KiB")); });
    }
  }
  std::move(service).quit();
  done.store(true);
}

std::string banner(const Options& options, const std::filesystem::path& data_dir) {
  const std::uint16_t base = options.port_base;
  return fmt::format(
      "sidewell-engine: serving {} to up to {} device(s)\n"
      "  network   0.0.0.0:{} (control over TCP, video over UDP)\n"
      "  stream    127.0.0.1:{} (adb reverse)\n"
      "  discovery 0.0.0.0:{} (UDP)\n"
      "  data      {}\n"
      "{} Ctrl+C stops.\n",
      options.platform == PlatformChoice::Mac ? "the simulated Mac's screens" : "the test pattern",
      options.max_devices, base, base + 1, base + 2, data_dir.string(), keys_line(options));
}

int run(const Options& options, int signals) {
  Output out;
  const std::filesystem::path data_dir = std::filesystem::absolute(options.data_dir);
  if (options.keychain_dir) {
    macsim::control().change([&](macsim::Control& c) { c.keychain.folder = options.keychain_dir->string(); });
  }
  if (options.platform == PlatformChoice::Mac) (void)macos_host::apple::displays::connect_to_window_server();
  auto window = std::make_shared<Window>(out, banner(options, data_dir));

  auto started = AppService::start(start_options(options, data_dir), [window](host_app::service::EngineEvent event) {
    window->on_event(std::move(event));
  });
  if (!started.ok()) {
    const auto host = host_core::server::DiscoveryConfig::for_this_host().host_name;
    error_line(fmt::format("cannot start: {}", started.error().text()));
    out.line("sw-state", host_app::view::json_text(host_app::view::AppState::start_failure(host, started.error().text())));
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread requests([service = std::move(started).value(), signals, &out, &done]() mutable {
    base::set_thread_name("requests");
    serve_requests(std::move(service), signals, out, done);
  });
  while (!done.load()) macsim::pump_main_queue(std::chrono::milliseconds(50));
  requests.join();
  // What the engine's end queued last.
  macsim::pump_main_queue(std::chrono::milliseconds(0));
  out.text("sidewell-engine: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: this thread is the Mac's main thread.
  macsim::become_main_thread();
  auto parsed = parse_options(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;

  // Every thread inherits the mask, so the signals reach only the descriptor.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &stopping, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("sidewell-engine: signalfd");
    return 1;
  }
  const int code = run(std::get<Options>(parsed), signals);
  ::close(signals);
  return code;
}
