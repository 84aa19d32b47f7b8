#pragma once
// The host's cable link to Android devices: the "usb-watcher" thread lists
// the USB devices about once a second, switches Android phones into accessory
// mode, opens each accessory's bulk pipe pair and runs one "usb-link" thread
// per opened accessory, which hands each logical stream of the pipe to the
// application as a BoxedStream.
//
// The callbacks are called from the watcher thread (on_devices, on_text) and
// from link threads (on_stream, on_text), so they must be safe to call from
// several threads at once. Dropping the UsbWatcher returns after every link
// thread has ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "transport/link.hpp"
#include "transport/stream.hpp"
#include "usb_host/aoa.hpp"
#include "usb_host/bulk.hpp"
#include "usb_host/bus.hpp"
#include "usb_host/detail/channel.hpp"
#include "usb_host/devices.hpp"
#include "usb_host/select.hpp"
#include "usb_host/watch.hpp"

namespace usb_host::usb {

inline constexpr std::chrono::milliseconds kControlTimeout{1000};
inline constexpr std::chrono::milliseconds kNextStreamWait{250};
inline constexpr std::chrono::milliseconds kStopSlice{50};
inline constexpr std::size_t kInQueueDepth = 4;
inline constexpr std::size_t kMinInTransfer = 16384;

struct SwitchError {
  enum class Kind : std::uint8_t { Aoa, Open, NeedsSetup };
  Kind kind = Kind::Aoa;
  aoa::AoaError aoa;    // Aoa
  std::string message;  // Open, NeedsSetup: the whole text
  std::string text() const { return kind == Kind::Aoa ? aoa.text() : message; }
};

// Runs the accessory handshake's vendor requests on an opened device, or on
// a claimed interface of it, with 1 s per transfer.
class UsbControl final : public aoa::ControlTransfer {
 public:
  enum class Target : std::uint8_t { Device, Interface };
  UsbControl(std::shared_ptr<bus::DeviceHandle> handle, Target target) : handle_(std::move(handle)), target_(target) {}

  base::Result<base::Bytes, std::string> vendor_in(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                   std::uint16_t length) override;
  base::Result<void, std::string> vendor_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                             base::ByteSpan data) override;
  Target target() const { return target_; }

 private:
  std::shared_ptr<bus::DeviceHandle> handle_;
  Target target_;
};

struct DriverState {
  enum class Kind : std::uint8_t { Usable, NotYet, Hiding };
  Kind kind = Kind::Usable;
  std::string driver;  // Hiding
  std::string text() const;
};

// One device of one listing.
struct Listed {
  std::string identity;  // the key of every table of the watcher
  std::string label;
  std::string text;  // "usb {label} (vvvv:pppp, bus {} port [..])": how log lines name it
  bus::DeviceInfo info;
  std::optional<std::string> serial;  // trimmed
  std::optional<std::string> location;
  std::optional<std::string> instance;  // a driver instance name; none on this platform
  DriverState driver;
  devices::DeviceKind kind = devices::DeviceKind::Other;

  static Listed create(bus::DeviceInfo info);
};

struct UsbDevice {
  watch::DeviceStatus status;
  std::string id;  // what SwitchRequester::request takes
  std::string label;
  std::string text;
  std::optional<std::string> serial;  // for an accessory: the serial remembered for it
  std::optional<std::string> instance;
  bool accessory = false;
  bool operator==(const UsbDevice&) const = default;
};

// Phrases of the open errors' texts that the application reads to tell the
// user what to do with a device; its reading and these texts change together.
inline constexpr std::string_view kInUsePhrase = "another program is using it";
inline constexpr std::string_view kHiddenByDriverPhrase =
    "no interface can be claimed through the drivers Windows bound";
inline constexpr std::string_view kNoWinUsbDriverPhrase = "no WinUSB driver";

struct OpenError {
  enum class Kind : std::uint8_t { NoWinUsbDriver, HiddenByDriver, InUse, NoBulkPair, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // the carried text of every case but NoBulkPair
  std::string text() const;
  // How the pacing counts it: 0 no driver yet, 1 hidden by a driver, 2 other.
  int failure_class() const;
};

struct UsbConfig {
  aoa::AccessoryStrings strings;
  select::DeviceSelection selection;
  std::chrono::milliseconds poll_interval{1000};
  bool switch_on_request = false;

  static UsbConfig create(std::uint64_t host_id);
};

using OnStream = std::function<bool(std::string name, transport::stream::BoxedStream stream)>;
using OnDevices = std::function<void(std::vector<UsbDevice> devices)>;

struct Observer {
  OnStream on_stream;
  OnDevices on_devices;
  base::LogSink on_text;  // lines begin "usb: "
};

// The line a recorded failure asks for, or none.
std::optional<std::string> failure_line(const watch::FailureReport& report, std::string_view action,
                                        std::string_view reason);

// The opened bulk IN endpoint, kept four transfers deep.
class UsbIn final : public bulk::BulkIn {
 public:
  UsbIn(std::unique_ptr<bus::InPipe> endpoint, std::uint32_t transfer_size)
      : endpoint_(std::move(endpoint)), transfer_size_(transfer_size) {}
  base::Result<std::optional<base::Bytes>, base::IoError> next_transfer(std::chrono::milliseconds timeout) override;
  // Tops the queue up; a failed submission is reported by the next wait.
  base::Result<void, base::IoError> fill();
  std::uint32_t transfer_size() const { return transfer_size_; }

 private:
  std::unique_ptr<bus::InPipe> endpoint_;
  std::uint32_t transfer_size_;
};

class UsbOut final : public bulk::BulkOut {
 public:
  UsbOut(std::unique_ptr<bus::OutPipe> endpoint, unsigned max_packet)
      : endpoint_(std::move(endpoint)), max_packet_(max_packet) {}
  base::Result<void, base::IoError> transfer(base::ByteSpan bytes, std::chrono::milliseconds timeout) override;
  unsigned max_packet_size() const override { return max_packet_; }

 private:
  std::unique_ptr<bus::OutPipe> endpoint_;
  unsigned max_packet_;
};

// The smallest multiple of the packet size (0 counts as 1) that is at least
// 16 KiB.
std::uint32_t in_transfer_size(unsigned max_packet_size);

struct AccessoryPipes {
  std::unique_ptr<bulk::BulkReader> reader;
  std::unique_ptr<bulk::BulkWriter> writer;
};

// Claims interface 0 of a device in accessory mode, selects the setting of
// its bulk pair and opens both pipes.
base::Result<AccessoryPipes, OpenError> open_accessory(bus::Bus& bus, const Listed& device);

// Serves the link's streams until it ends or the stop flag is set: the text
// of why it was left.
std::string serve_link(transport::link::StreamLink& link, const std::string& name, const OnStream& on_stream,
                       const std::atomic<bool>& stop);

// A link thread's report: the generation tells a late report of an earlier
// link from one of the link running now.
struct LinkClosed {
  std::string identity;
  std::uint64_t generation = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The "usb-link" thread of one opened accessory; `done` is set as it ends.
struct LinkThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

base::Result<LinkThread, base::IoError> spawn_link(AccessoryPipes pipes, std::string name, LinkClosed report,
                                                   std::shared_ptr<const Observer> observer, StopFlag stop,
                                                   detail::Sender<LinkClosed> closed);

// The body of "usb-watcher": runs until the stop flag is set, then joins its
// link threads.
void watch_loop(const UsbConfig& config, std::shared_ptr<const Observer> observer,
                detail::Receiver<std::string> requests, StopFlag stop, std::shared_ptr<bus::Bus> bus);

// Asks the watcher to switch a phone now.
class SwitchRequester {
 public:
  explicit SwitchRequester(detail::Sender<std::string> requests) : requests_(std::move(requests)) {}
  // False once the watcher has stopped.
  bool request(std::string_view id) const { return requests_.send(std::string(id)); }

 private:
  detail::Sender<std::string> requests_;
};

class UsbWatcher {
 public:
  // Starts "usb-watcher" over the bus (libusb when none is given).
  static base::Result<UsbWatcher, base::IoError> start_observed(UsbConfig config, OnStream on_stream,
                                                                OnDevices on_devices, base::LogSink on_text,
                                                                std::shared_ptr<bus::Bus> bus = nullptr);
  UsbWatcher(UsbWatcher&&) noexcept = default;
  UsbWatcher& operator=(UsbWatcher&&) = delete;
  ~UsbWatcher();

  SwitchRequester switch_requester() const { return SwitchRequester(requests_); }

 private:
  UsbWatcher(detail::Sender<std::string> requests, StopFlag stop, std::thread thread)
      : requests_(std::move(requests)), stop_(std::move(stop)), thread_(std::move(thread)) {}

  detail::Sender<std::string> requests_;
  StopFlag stop_;
  std::thread thread_;
};

}  // namespace usb_host::usb
