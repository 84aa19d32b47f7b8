#pragma once
// Crash events as the crash-report service reads them: the native crash a
// record of the previous run describes, and a panic of this run, each with
// the code images its addresses belong to, so the service can symbolicate
// them. Frames are in the protocol's order, outermost first, innermost last.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/crash/record.hpp"

namespace desktop::crash::report {

// The loaded image that contains an address (the native crash handler's
// `module_for`).
using ModuleFor = std::function<std::optional<record::ModuleInfo>(std::uint64_t address)>;

inline constexpr std::string_view kUnknownModule = "an unknown module";

// "SIGSEGV" and the other names of the Mac's signals the handler records;
// "signal N" for any other number.
std::string signal_name(std::uint32_t signal);

// The frames of the addresses, given innermost first: each with its
// instruction address and, when one of `modules` contains it, that module's
// name as its package and whether it is the program's own code.
nlohmann::json frames(std::span<const std::uint64_t> innermost_first, std::span<const record::Module> modules);

// The module as a debug image of the protocol, for a record of `os` and
// `arch` (record.hpp's numbers).
nlohmann::json debug_image(const record::Module& module, std::uint8_t os, std::uint8_t arch);

// The event of a native crash: fatal, at the crash's time, released as the
// version that crashed, with one signal exception and the record's images.
nlohmann::json native_event(const record::Record& record, std::string_view environment);

// The event of a panic: fatal, one exception of type "panic" whose value is
// the message, " (at LOCATION)" and " [thread NAME]" when given, with the
// frames' addresses (outermost first) as its stack when there are any.
nlohmann::json panic_event(std::string_view message, const std::optional<std::string>& location,
                           const std::optional<std::string>& thread, std::span<const std::uint64_t> outermost_first);

// Gives the event's frames their images from the running process: each
// frame's package (and in-app mark, unless it has one) from the image that
// contains it, and one debug image per image met, in the order met (x86_64).
void add_images(nlohmann::json& event, std::uint8_t os, const ModuleFor& module_for);

// The record's module of a loaded image.
record::Module module_of(const record::ModuleInfo& info);

}  // namespace desktop::crash::report
