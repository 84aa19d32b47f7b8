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

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "desktop/platform/crash_handler.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "native")
    return native_mode(argv[2], argv[3], argc == 5 ? argv[4] : "0.1.2");
  std::fprintf(stderr, "usage: sidewell_crash_child native MODE RECORD_PATH [VERSION]\n");
  return 64;
}
