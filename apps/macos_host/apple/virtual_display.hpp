#pragma once
// Virtual displays through the private CoreGraphics classes, looked up by
// name at run time and verified (selectors and the type encodings of those
// that take or return integers) before any is used. Every message to them,
// and the last release of a display, happens on the main thread.
//
// Lines go to the layer's line writer ("virtual display ...").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "macos_host/apple/main_thread.hpp"
#include "macos_host/virtual_display_plan.hpp"

namespace macos_host::apple::virtual_display {

using virtual_display_plan::DisplayPlan;
using virtual_display_plan::VirtualDisplayError;

inline constexpr std::uint32_t kVendorId = 0x4E51;
inline constexpr std::uint32_t kProductId = 0x5A43;

// The four private classes and which optional setters the descriptor has.
struct PrivateApi {
  Class descriptor = nullptr;
  Class display = nullptr;
  Class settings = nullptr;
  Class mode = nullptr;
  bool set_queue = false;            // setQueue:, else setDispatchQueue:
  bool termination_handler = false;  // setTerminationHandler:

  // No side effects; any thread, as often as wanted.
  static base::Result<PrivateApi, std::string> look_up();
};

// 32-bit FNV-1a of the name's bytes; 0 becomes 1.
std::uint32_t serial_number(std::string_view name);

// One online virtual display with its default mode. Not copyable; dropping it
// releases the display on the main thread and waits up to 3 s for it to
// leave the online list. Only `terminated` may be read from another thread
// than its owner's.
class VirtualDisplay {
 public:
  // A display for a panel of width x height pixels at refresh_mhz, named
  // `name`. Blocks for up to several seconds and needs the main thread's run
  // loop turning (on the main thread, the work runs in place).
  static base::Result<VirtualDisplay, VirtualDisplayError> create(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t refresh_mhz, std::string name);

  VirtualDisplay(VirtualDisplay&& other) noexcept = default;
  VirtualDisplay& operator=(VirtualDisplay&& other) noexcept;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() { release(); }

  const std::string& name() const { return name_; }
  const DisplayPlan& plan() const { return plan_; }
  std::uint32_t id() const { return id_; }

  // What the display pool reads.
  std::uint32_t width() const { return plan_.panel.width; }
  std::uint32_t height() const { return plan_.panel.height; }
  double refresh_hz() const { return plan_.refresh_hz; }
  // macOS removed the display on its own (its termination handler ran).
  bool terminated() const { return removed_->load(); }

 private:
  VirtualDisplay(std::string name, DisplayPlan plan, std::shared_ptr<std::atomic<bool>> removed,
                 main_thread::MainThreadObject object, std::uint32_t id)
      : name_(std::move(name)), plan_(std::move(plan)), removed_(std::move(removed)),
        object_(std::make_unique<main_thread::MainThreadObject>(std::move(object))), id_(id) {}
  void release();

  std::string name_;
  DisplayPlan plan_;
  std::shared_ptr<std::atomic<bool>> removed_;  // shared with the termination handler
  std::unique_ptr<main_thread::MainThreadObject> object_;  // none once released
  std::uint32_t id_ = 0;
};

}  // namespace macos_host::apple::virtual_display
