// sidewell-test-host: a headless host for developers. It binds the host's
// ports, answers LAN discovery, pairs devices (showing the pairing code on
// this terminal, which is what a developer runs it for) and streams the test
// pattern to each device, writing every session's report to a metrics
// folder. Keys live in memory only: devices pair again on every run.
//
// Ctrl+C or SIGTERM stops it: serving ends within 50 ms, every session is
// stopped and every thread joined before it exits with 0.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/number.hpp"
#include "host_core/names.hpp"
#include "host_core/pairing.hpp"
#include "host_core/server.hpp"
#include "host_core/testing/platform.hpp"
#include "host_core/testing/test_host.hpp"
#include "transport/net.hpp"

namespace {

using host_core::server::SocketAddr;
using transport::net::IpAddr;

// The fallback when --port-base is absent: port_at turns it into 47800, 47801 and 47802. The usage
// text repeats the number, so the two must change together.
constexpr std::uint16_t kDefaultPortBase = 47800;

// Set by the signal handler and handed by reference to the serving call in run(). Nothing sets it
// back to false, so one process serves once.
std::atomic<bool> g_stop{false};
// A handler can interrupt a thread anywhere. If the atomic used a lock inside, the handler could
// wait for one held by the very thread it interrupted, so the build stops instead.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// Keep this to the single store: stdio and mutexes, and so Terminal, must not be used from a
// signal handler.
extern "C" void on_stop_signal(int) { g_stop.store(true); }

struct Options {
  std::uint16_t port_base = kDefaultPortBase;
  std::size_t max_devices = 1;
  std::filesystem::path metrics_dir = "sidewell-metrics";
};

// Printed through data() as a C string, so it must remain a view of a whole literal with its
// terminating null.
constexpr std::string_view kUsage =
    "usage: sidewell-test-host [--port-base N] [--max-devices N] [--metrics-dir DIR]\n"
    "\n"
    "Serves a moving test pattern to KIVORA devices, for trying the streaming path\n"
    "without a desktop application.\n"
    "\n"
    "  --port-base N     TCP N (0.0.0.0), TCP N+1 (127.0.0.1, adb reverse) and UDP N+2\n"
    "                    (LAN discovery); default 47800; 0 lets the system pick each port\n"
    "  --max-devices N   devices that may stream at the same time; default 1\n"
    "  --metrics-dir DIR where each session's report is written; default ./sidewell-metrics\n";

// Gives the options, or the exit code when the program should end at once.
std::variant<Options, int> parse_options(int argc, char** argv) {
  // Options not named on the command line keep their defaults; when one is repeated, the last
  // value wins.
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    // Tested before looking for a value, so a misspelt last argument is reported as unknown and
    // not as lacking a value. The whole argument must match: "--port-base=5000" is unknown.
    const bool known = arg == "--port-base" || arg == "--max-devices" || arg == "--metrics-dir";
    if (!known) {
      std::fprintf(stderr, "sidewell-test-host: unknown argument \"%s\"\n\n%s", argv[i], kUsage.data());
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "sidewell-test-host: %s needs a value\n", argv[i]);
      return 2;
    }
    // Takes the next argument whatever it looks like, so "--metrics-dir --help" names a folder
    // "--help". From here argv[i] is the value, which the messages below print.
    const std::string_view value = argv[++i];
    if (arg == "--port-base") {
      // Three ports from the base: the last must still be a port.
      const auto port_base = base::parse_number<std::uint32_t>(value, 0, 65533);
      if (!port_base) {
        std::fprintf(stderr, "sidewell-test-host: --port-base must be 0 or a port up to 65533, not \"%s\"\n",
                     argv[i]);
        return 2;
      }
      // The limit of 65533 makes this narrowing lossless and leaves room for the highest offset:
      // 65533 + 2 = 65535.
      options.port_base = static_cast<std::uint16_t>(*port_base);
    } else if (arg == "--max-devices") {
      const auto count = base::parse_number<std::size_t>(value, 1, 64);
      if (!count) {
        std::fprintf(stderr, "sidewell-test-host: --max-devices must be 1 to 64, not \"%s\"\n", argv[i]);
        return 2;
      }
      options.max_devices = *count;
    } else {
      if (value.empty()) {
        std::fprintf(stderr, "sidewell-test-host: --metrics-dir needs a folder\n");
        return 2;
      }
      options.metrics_dir = std::filesystem::path(value);
    }
  }
  return options;
}

// A base of 0 must stay 0 for each socket, so that the system picks its port; adding the offset
// would ask for port 1 or 2 instead. Otherwise 47800 with offset 2 gives 47802.
std::uint16_t port_at(std::uint16_t base, std::uint16_t offset) {
  return base == 0 ? 0 : static_cast<std::uint16_t>(base + offset);
}

// Log lines go to standard error with the local time; whole lines only.
class Terminal {
 public:
  // The time is taken before the lock, so lines from threads that compete for it can appear
  // slightly out of time order.
  void log(std::string_view line) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps just the part below a second: 1700000000123 ms since the epoch gives
    // 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%02d:%02d:%02d.%03d %.*s\n", local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(millis), static_cast<int>(line.size()), line.data());
  }

  // What the developer is here for: standard output, flushed at once.
  void say(const std::string& text) {
    // The same mutex guards both streams, so messages and log lines do not interleave when both go
    // to one terminal.
    std::lock_guard lock(mutex_);
    std::fputs(text.c_str(), stdout);
    // Without the flush, output to a pipe would sit in the buffer, and a program waiting to read
    // the pairing code would not see it.
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

void show(Terminal& terminal, const host_core::pairing::PairingEvent& event) {
  using namespace host_core::pairing;
  // Device names are the device's own words: shown cleaned, so none can pose
  // as another with invisible or direction-changing characters.
  const auto shown = [](std::string_view name) { return host_core::names::clean_device_name(name); };
  // Picks the text by event type at compile time. There is no final else, so a type added to the
  // variant without a branch here compiles and prints nothing.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CodeShown>) {
          // Rounds down to whole seconds: 59.9 s left is shown as 59.
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.time_left).count();
          // The program's test cuts the code out by position, 7 characters after the 14 of
          // "pairing: code ", so a change to this wording must be made there too.
          terminal.say(fmt::format("pairing: code {} for {}, valid for {} s\n", e.code.display(),
                                   e.for_device ? shown(*e.for_device) : "a new device", seconds));
        } else if constexpr (std::is_same_v<T, Closed>) {
          terminal.say("pairing: closed\n");
        } else if constexpr (std::is_same_v<T, Paired>) {
          terminal.say(fmt::format("pairing: paired with {}\n", shown(e.peer.name)));
        } else if constexpr (std::is_same_v<T, WrongCode>) {
          terminal.say(fmt::format("pairing: wrong code from {}, {} attempt(s) left\n", shown(e.device), e.attempts_left));
        } else if constexpr (std::is_same_v<T, KeyChanged>) {
          terminal.say(fmt::format("pairing: {} came back with another key ({} before, {} now)\n", shown(e.device),
                                   e.previous_key.fingerprint(), e.new_key.fingerprint()));
        }
      },
      event);
}

int run(const Options& options) {
  // Declared first so that it is destroyed last: the log sink and the pairing event callback both
  // hold references to it.
  Terminal terminal;
  const base::LogSink log = [&terminal](std::string_view line) { terminal.log(line); };

  host_core::server::ServerConfig config;
  host_core::server::DiscoveryConfig discovery = host_core::server::DiscoveryConfig::for_this_host();
  discovery.address = SocketAddr{IpAddr::v4(0, 0, 0, 0), port_at(options.port_base, 2)};
  config.network_addr = SocketAddr{IpAddr::v4(0, 0, 0, 0), port_at(options.port_base, 0)};
  config.stream_addr = SocketAddr{IpAddr::v4(127, 0, 0, 1), port_at(options.port_base, 1)};
  // Must be built before discovery is moved into config on the next line, as its name and id are
  // read from there.
  const host_core::pairing::HostLabel label{discovery.host_name, discovery.host_id};
  config.discovery = std::move(discovery);

  auto security = host_core::testing::open_host_security(label, std::make_shared<host_core::testing::KeychainItem>(), log);
  if (!security.ok()) {
    std::fprintf(stderr, "sidewell-test-host: %s\n", security.error().c_str());
    return 1;
  }
  (*security)->on_event([&terminal](host_core::pairing::PairingEvent event) { show(terminal, event); });

  // The pairing event callback is registered before the ports open, so the first device to connect
  // already finds it in place.
  auto server = host_core::server::Server::bind(config, *security);
  if (!server.ok()) {
    std::fprintf(stderr, "sidewell-test-host: %s\n", server.error().text().c_str());
    return 1;
  }

  host_core::testing::TestHostConfig host_config;
  host_config.places = options.max_devices;
  host_config.metrics_dir = options.metrics_dir;
  host_config.log = log;
  host_core::testing::TestHost host(std::move(host_config));

  // A null listener is shown as "off" instead of being dereferenced.
  const auto address = [](const host_core::server::Listener* listener) {
    return listener ? listener->local_addr().to_string() : std::string("off");
  };
  const auto responder = server->discovery_addr();
  // Printed after bind because with a base of 0 the real ports are known only then. The test finds
  // these lines by their first words and reads the port between the first colon and the next
  // space.
  terminal.say(fmt::format(
      "sidewell-test-host: serving the test pattern to up to {} device(s) as \"{}\"\n"
      "  network   {} (control over TCP, video over UDP)\n"
      "  stream    {} (adb reverse)\n"
      "  discovery {} (UDP)\n"
      "  reports   {}\n"
      "Keys are kept in memory: devices pair again on every run. Ctrl+C stops.\n",
      options.max_devices, label.name, address(server->network_listener()), address(server->stream_listener()),
      responder ? responder->to_string() : std::string("off"), std::filesystem::absolute(options.metrics_dir).string()));

  // Blocks until g_stop is set or serving fails. A limit of 1 takes the plain run(); 2 or more
  // takes run_concurrent() with that limit.
  auto served = options.max_devices > 1 ? server->run_concurrent(host, options.max_devices, g_stop, log)
                                        : server->run(host, g_stop, log);
  if (!served.ok()) {
    std::fprintf(stderr, "sidewell-test-host: %s\n", served.error().text().c_str());
    return 1;
  }
  terminal.say("sidewell-test-host: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  // get_if gives null when parsing produced Options. Otherwise the program ends here, with 0 after
  // --help or 2 after a bad argument, before any port is opened.
  if (const int* code = std::get_if<int>(&parsed)) return *code;

  // The braces zero sa_flags, so SA_RESTART is off and a blocking system call that a signal
  // interrupts can return early with EINTR.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // The handlers are installed first, so a signal during start-up sets the flag instead of killing
  // the process, and serving starts with it already set.
  return run(std::get<Options>(parsed));
}
