#include "desktop/platform/crash_handler.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "base/stack.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "desktop/crash/scrub.hpp"

namespace desktop::platform::crash {
namespace {

namespace record = ::desktop::crash::record;

enum : std::uint8_t { kOff = 0, kArmed = 1, kBusyState = 2 };

constexpr std::array<int, 6> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 47) - 1;
constexpr int kMacBus = 10;

// All of the handler's state: static, zeroed before the program runs, never
// destroyed.
std::atomic<std::uint8_t> g_state{kOff};
std::mutex g_arm_mutex;     // serializes arm
std::once_flag g_install;   // the handlers, once
char g_path[kMaxPathBytes];             // NUL-terminated; written while the state is busy
char g_version[record::kVersionBytes];  // written while the state is busy
std::size_t g_version_bytes = 0;
std::uint8_t g_record[record::kRecordBytes];
struct sigaction g_previous[kSignals.size()];
std::atomic<pid_t> g_panicking{0};

std::mutex g_images_mutex;  // serializes refreshes; readers take no lock
record::ModuleInfo g_images[kMaxImages];
std::atomic<std::size_t> g_image_count{0};
char g_program[record::kNameBytes + 1];  // set once, under g_images_mutex

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- The image table -------------------------------------------------

bool seen(const record::ModuleInfo& image, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto& known = g_images[i];
    if (known.address == image.address && known.size == image.size && known.name == image.name &&
        known.uuid == image.uuid)
      return true;
  }
  return false;
}

int append_image(dl_phdr_info* info, std::size_t, void*) {
  const std::size_t count = g_image_count.load(std::memory_order_relaxed);
  if (count == kMaxImages) return 1;
  const auto image = elf_module_info(*info, g_program);
  if (image && !seen(*image, count)) {
    g_images[count] = *image;
    g_image_count.store(count + 1, std::memory_order_release);
  }
  return 0;
}

void refresh_images() {
  std::lock_guard lock(g_images_mutex);
  if (g_program[0] == '\0') {
    const std::string name = program_name();
    std::copy_n(name.data(), std::min(name.size(), record::kNameBytes), g_program);
  }
  dl_iterate_phdr(append_image, nullptr);
}

// Newest first; null when no image contains the address. Safe in the
// handler.
const record::ModuleInfo* image_for(std::uint64_t address) {
  for (std::size_t i = g_image_count.load(std::memory_order_acquire); i-- > 0;) {
    if (g_images[i].contains(address)) return &g_images[i];
  }
  return nullptr;
}

// ---- The handler -----------------------------------------------------

void write_record() {
  const int fd = open(g_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < record::kRecordBytes) {
    const ssize_t n = write(fd, g_record + done, record::kRecordBytes - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == record::kRecordBytes) (void)ftruncate(fd, static_cast<off_t>(record::kRecordBytes));
  close(fd);
}

// The stack words are the crashed code's: read them past the sanitizers,
// which would take a frame's red zone for an overflow.
__attribute__((no_sanitize("address", "undefined"))) std::uint64_t read_word(std::uintptr_t address) {
  return *reinterpret_cast<const volatile std::uint64_t*>(address);
}

// The words a walk may read: within the thread's stack and not below the
// stack pointer (the part of a main thread's stack that was never used may
// not be mapped).
bool readable(const base::StackBounds& stack, std::uintptr_t sp, std::uintptr_t address, std::size_t bytes) {
  return address % 8 == 0 && address >= sp && stack.contains(address, bytes);
}

void walk(record::RecordWriter& writer, std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp) {
  const base::StackBounds stack = base::this_thread_stack();
  writer.add_frame(ip);
  write_record();

  // A jump to a bad address (a call through a bad pointer, say) leaves the
  // return address on top of the stack.
  if (image_for(ip) == nullptr && readable(stack, sp, sp, 8)) {
    const std::uint64_t ret = read_word(sp) & kAddressMask;
    if (ret != 0) writer.add_frame(ret);
  }
  add_modules(writer);
  write_record();

  for (std::size_t added = 0; added < record::kMaxFrames - 1 && writer.frame_count() < record::kMaxFrames; ++added) {
    if (!readable(stack, sp, fp, 16)) break;
    const std::uint64_t ret = read_word(fp + 8) & kAddressMask;
    if (ret == 0) break;
    writer.add_frame(ret);
    const std::uint64_t next = read_word(fp);
    if (next <= fp) break;
    fp = static_cast<std::uintptr_t>(next);
  }
  add_modules(writer);
  write_record();
}

bool is_fault(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP;
}

std::uint64_t now_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

void pass_on(int signal, siginfo_t* info, void* context) {
  std::size_t i = 0;
  while (i < kSignals.size() && kSignals[i] != signal) ++i;
  if (i == kSignals.size()) return;
  const struct sigaction previous = g_previous[i];
  sigaction(signal, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // A fault of the hardware happens again when the instruction reruns, now
  // under the restored action; anything else is raised again (and delivered
  // when this handler returns).
  const bool hardware = info != nullptr && info->si_code >= 1 && info->si_code <= 65'536 &&
                        (signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV);
  if (!hardware) raise(signal);
}

void handler(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool panic_abort = signal == SIGABRT && g_panicking.load(std::memory_order_acquire) == this_thread_id();
  std::uint8_t armed = kArmed;
  if (!panic_abort && g_state.compare_exchange_strong(armed, kBusyState, std::memory_order_acq_rel)) {
    record::RecordWriter writer{std::span<std::uint8_t, record::kRecordBytes>(g_record)};
    const std::uint64_t address = info != nullptr && is_fault(signal) && info->si_code > 0
                                      ? reinterpret_cast<std::uintptr_t>(info->si_addr)
                                      : 0;
    writer.start(std::string_view(g_version, g_version_bytes), now_seconds(), record::kOsMacos,
                 record::kArchX86_64, record_signal(signal), address);
    if (context != nullptr) {
      const auto& gregs = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
      walk(writer, static_cast<std::uintptr_t>(gregs[REG_RIP]), static_cast<std::uintptr_t>(gregs[REG_RSP]),
           static_cast<std::uintptr_t>(gregs[REG_RBP]));
    }
  }
  errno = saved_errno;
  pass_on(signal, info, context);
}

void install() {
  base::prepare_thread();
  base::warm_stack_capture();
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

}  // namespace

base::Result<void, std::string_view> arm(const std::filesystem::path& path, std::string_view version) {
  std::lock_guard lock(g_arm_mutex);
  const std::string& bytes = path.native();
  if (bytes.size() >= kMaxPathBytes || bytes.find('\0') != std::string::npos) return base::Err{kPathTooLong};
  refresh_images();
  std::uint8_t state = kOff;
  if (!g_state.compare_exchange_strong(state, kBusyState) &&
      !(state == kArmed && g_state.compare_exchange_strong(state, kBusyState)))
    return base::Err{kBusy};

  std::fill(std::begin(g_path), std::end(g_path), '\0');
  std::copy(bytes.begin(), bytes.end(), g_path);
  const std::string_view kept = version.substr(0, std::min(version.size(), record::kVersionBytes));
  std::fill(std::begin(g_version), std::end(g_version), '\0');
  g_version_bytes = base::utf8::is_valid(kept) ? kept.size() : 0;
  std::copy_n(kept.data(), g_version_bytes, g_version);

  std::call_once(g_install, install);
  g_state.store(kArmed, std::memory_order_release);
  return base::ok;
}

void disarm() {
  std::uint8_t armed = kArmed;
  g_state.compare_exchange_strong(armed, kOff);
}

void note_panic() { g_panicking.store(this_thread_id(), std::memory_order_release); }

std::optional<record::ModuleInfo> module_for(std::uint64_t address) {
  refresh_images();
  if (const auto* image = image_for(address)) return *image;
  return std::nullopt;
}

void add_modules(record::RecordWriter& writer) {
  for (std::size_t i = 0; i < writer.frame_count(); ++i) {
    const std::uint64_t frame = writer.frame(i);
    if (writer.has_module_for(frame)) continue;
    const auto* image = image_for(frame);
    if (image == nullptr) continue;
    if (!writer.add_module(*image)) return;
  }
}

std::uint32_t record_signal(int signal) { return static_cast<std::uint32_t>(signal == SIGBUS ? kMacBus : signal); }

std::optional<record::ModuleInfo> elf_module_info(const dl_phdr_info& image, std::string_view program_name) {
  std::optional<std::uint64_t> low;
  std::uint64_t high = 0;
  std::optional<record::Uuid> uuid;
  for (ElfW(Half) i = 0; i < image.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = image.dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      low = std::min<std::uint64_t>(low.value_or(segment.p_vaddr), segment.p_vaddr);
      high = std::max<std::uint64_t>(high, segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_NOTE && !uuid) {
      // Notes: name size, descriptor size, type, then the name and the
      // descriptor, each padded to 4 bytes.
      const auto* notes = reinterpret_cast<const std::uint8_t*>(image.dlpi_addr + segment.p_vaddr);
      std::size_t at = 0;
      while (segment.p_memsz - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) head;
        std::copy_n(notes + at, sizeof head, reinterpret_cast<std::uint8_t*>(&head));
        const std::size_t name = (static_cast<std::size_t>(head.n_namesz) + 3) & ~std::size_t{3};
        const std::size_t desc = (static_cast<std::size_t>(head.n_descsz) + 3) & ~std::size_t{3};
        const std::size_t body = at + sizeof head;
        if (name > segment.p_memsz - body || desc > segment.p_memsz - body - name) break;
        if (head.n_type == NT_GNU_BUILD_ID && head.n_namesz == 4 &&
            std::equal(notes + body, notes + body + 4, reinterpret_cast<const std::uint8_t*>("GNU\0")) &&
            head.n_descsz > 0) {
          record::Uuid id{};
          std::copy_n(notes + body + name, std::min<std::size_t>(head.n_descsz, id.size()), id.begin());
          uuid = id;
          break;
        }
        at = body + name + desc;
      }
    }
  }
  if (!low || !uuid) return std::nullopt;
  record::ModuleInfo info;
  const std::string_view path = image.dlpi_name != nullptr ? image.dlpi_name : "";
  record::set_name(info.name, path.empty() ? program_name : ::desktop::crash::scrub::file_name(path));
  info.uuid = *uuid;
  info.address = image.dlpi_addr + *low;
  info.size = high - *low;
  return info;
}

std::string program_name() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0) return {};
  std::string_view text(path, static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\0'));
  return std::string(::desktop::crash::scrub::file_name(text).substr(0, record::kNameBytes));
}

}  // namespace desktop::platform::crash
