#pragma once
// The native crash handler. While it is armed, a crash (an invalid memory
// access, an illegal instruction, an abort, a trap) is written into the
// record file "crash-pending.bin" (desktop/crash/record.hpp) before the
// signal takes its normal course; crash reporting reads it at its next
// switch-on.
//
// The handler runs in a dying process on the thread's alternate signal
// stack: it touches only zeroed static buffers and the thread's own stack,
// takes no lock, allocates nothing, and calls only open, write, ftruncate,
// close, clock_gettime, syscall(SYS_gettid), sigaction and raise. Only the
// first crash is recorded; every signal is then passed on to what was
// installed before.
//
// Stacks are walked by frame pointers (every build keeps them) within the
// bounds `base::prepare_thread` recorded; a thread never prepared gives the
// crash address alone.
//
// Loaded images: the C library calls nobody when an image is loaded, so the
// table is brought up to date by `dl_iterate_phdr` (which locks, so never in
// the handler) when the handler is installed, on each `arm`, and before each
// `module_for`. Images are only appended, at most 2,048, and each is
// complete before the count that publishes it is raised.
//
// Records keep macOS's numbers (os 2, and the signal numbers of the Mac:
// SIGBUS is 10 there); the other five handled signals have the same numbers
// on both systems.
//
// Threads: `arm` calls are serialized by a lock of their own; `disarm`,
// `note_panic` and `module_for` from any thread.

#include <link.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "desktop/crash/record.hpp"

namespace desktop::platform::crash {

inline constexpr std::string_view kPathTooLong = "the data folder's path is too long";
inline constexpr std::string_view kBusy = "a crash is being recorded";
inline constexpr std::size_t kMaxPathBytes = 1'024;
inline constexpr std::size_t kMaxImages = 2'048;

// Arms the handler for the record file at `path` with the application's
// version (its first 32 bytes; none when those are not valid UTF-8). The
// first success installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP and SIGABRT (for good: disarming makes them pass signals on) and
// prepares the calling thread (`base::prepare_thread`).
base::Result<void, std::string_view> arm(const std::filesystem::path& path, std::string_view version);
void disarm();
// Marks the calling thread as the one reporting a panic: its abort is then
// not recorded.
void note_panic();

// The loaded image that contains the address, newest first.
std::optional<::desktop::crash::record::ModuleInfo> module_for(std::uint64_t address);

// Fills the record's modules from the image table: for each frame, in
// order, the image that contains it, unless a module of the record does or
// the record is full.
void add_modules(::desktop::crash::record::RecordWriter& writer);

// The record's number for a signal of this system.
std::uint32_t record_signal(int signal);

// An ELF image as the table keeps it: named by the file name of its path
// (the program itself, whose path is empty, by `program_name`), placed at
// its lowest loaded segment and as large as the span of its loaded
// segments, its UUID the first 16 bytes of its GNU build-id. None without a
// loaded segment or a build-id.
std::optional<::desktop::crash::record::ModuleInfo> elf_module_info(const dl_phdr_info& image, std::string_view program_name);

// The file name of the running program, from /proc/self/exe; empty when it
// cannot be read.
std::string program_name();

}  // namespace desktop::platform::crash
