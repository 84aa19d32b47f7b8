// sidewell_crash_child: a program that dies the ways the crash handler must
// record, for the tests, which run it and read what it left.
//
//   sidewell_crash_child native MODE RECORD_PATH [VERSION]
//
// arms the native handler for RECORD_PATH with VERSION ("0.1.2" unless
// given), then:
//   null-write     writes through a null pointer (SIGSEGV, address 0)
//   bus            writes into a mapping past the end of its file (SIGBUS)
//   bad-call       calls through a pointer to no code
//   recurse        writes through a null pointer 100 calls deep
//   panic-abort    marks itself as reporting a panic, then aborts
//   trap-then-fpe  raises SIGTRAP under a handler of its own that returns,
//                  arms again (and prints what that says), then raises SIGFPE
//
//   sidewell_crash_child report MODE FOLDER DSN CA_FILE
//
// runs crash reporting as the application does (the application folder
// FOLDER, the reporting address DSN, posts trusting CA_FILE, its log lines on
// standard output), switched as MODE says, then fails on a thread "engine"
// with the message "boom " + HOME + "/x", first printing "fails in ADDRESS
// returning to ADDRESS" (the failing function's and where it returns to):
//   panic          on; base::panic
//   uncaught       on; throws a std::runtime_error nobody catches
//   off            off from the start; base::panic
//   off-on         on, off, on again; base::panic

#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "desktop/crash/reporting.hpp"
#include "desktop/platform/crash_handler.hpp"
#include "desktop/platform/crash.hpp"
#include "desktop/platform/mac_http.hpp"

namespace {

namespace native = desktop::platform::crash;

// The faults are the point: the sanitizers must not catch them first.
__attribute__((noinline, no_sanitize("undefined"))) void null_write() {
  volatile std::uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

__attribute__((noinline)) void bus_error() {
  const int fd = memfd_create("empty", 0);  // size 0: every page is past the end
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED) std::exit(3);
  page[0] = 1;
}

__attribute__((noinline)) void bad_call() {
  volatile std::uintptr_t nowhere = 0x10;
  reinterpret_cast<void (*)()>(nowhere)();
  asm volatile("" ::: "memory");  // a call, not a jump
}

__attribute__((noinline)) void recurse(int depth) {
  if (depth == 0)
    null_write();
  else
    recurse(depth - 1);
  asm volatile("" ::: "memory");  // keeps every level a real call
}

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!write(1, text.data(), text.size());
}

void own_trap_handler(int) { say("the previous SIGTRAP handler ran"); }

// The failing call of the report modes, whose frame a report starts with.
__attribute__((noinline)) void fail(std::string_view mode, const std::string& message) {
  say(fmt::format("fails in {:#x} returning to {:#x}", reinterpret_cast<std::uintptr_t>(&fail),
                  reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))));
  if (mode == "uncaught") throw std::runtime_error(message);
  base::panic(message);
}

int native_mode(std::string_view mode, const char* path, const char* version) {
  if (mode == "trap-then-fpe") {
    struct sigaction own {};
    own.sa_handler = own_trap_handler;
    sigemptyset(&own.sa_mask);
    sigaction(SIGTRAP, &own, nullptr);
  }
  if (const auto armed = native::arm(path, version); !armed.ok()) {
    say(armed.error());
    return 2;
  }
  if (mode == "null-write") null_write();
  if (mode == "bus") bus_error();
  if (mode == "bad-call") bad_call();
  if (mode == "recurse") recurse(100);
  if (mode == "panic-abort") {
    native::note_panic();
    std::abort();
  }
  if (mode == "trap-then-fpe") {
    raise(SIGTRAP);
    const auto again = native::arm(path, version);
    say(again.ok() ? "armed again" : again.error());
    raise(SIGFPE);
  }
  return 4;  // still alive: the mode did not end the process
}

int report_mode(std::string_view mode, const char* folder, const char* dsn_text, const char* ca_file) {
  namespace crash = desktop::crash;
  auto dsn = crash::sentry::Dsn::parse(dsn_text);
  if (!dsn.ok()) {
    say(dsn.error().text);
    return 2;
  }
  crash::Setup setup;
  setup.folder = folder;
  setup.scrubber = crash::scrub::Scrubber::for_this_computer(desktop::platform::crash::host_names());
  setup.dsn = *dsn;
  setup.native = crash::Native::platform();
  setup.os_info = [] { return crash::OsInfo{"macOS", "14.5"}; };
  setup.http = [ca = std::string(ca_file)] {
    desktop::platform::mac_http::MacHttp::Options options;
    options.ca_file = ca;
    return std::make_unique<desktop::platform::mac_http::MacHttp>(std::move(options));
  };
  setup.log = [](std::string_view line) { say(line); };
  auto reporting = crash::CrashReporting::create(std::move(setup));
  if (mode == "off") {
    reporting->start(false);
  } else {
    reporting->start(true);
    if (mode == "off-on") {
      reporting->set_enabled(false);
      reporting->set_enabled(true);
    }
  }

  const char* home = std::getenv("HOME");
  const std::string message = std::string("boom ") + (home != nullptr ? home : "") + "/x";
  std::thread engine([&] {
    base::set_thread_name("engine");
    fail(mode, message);
    asm volatile("" ::: "memory");  // a call, not a jump
  });
  engine.join();
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "native")
    return native_mode(argv[2], argv[3], argc == 5 ? argv[4] : "0.1.2");
  if (argc == 6 && std::string_view(argv[1]) == "report") return report_mode(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: sidewell_crash_child native MODE RECORD_PATH [VERSION]\n"
               "       sidewell_crash_child report MODE FOLDER DSN CA_FILE\n");
  return 64;
}
