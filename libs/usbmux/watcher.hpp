#pragma once
// Finds the iPads and iPhones on the cable through the usbmux service and,
// when asked, opens a byte stream to the companion app on one of them.
//
// One thread, "usbmux-watcher", owns every socket and all device state. It
// keeps a Listen connection to the service for attach and detach events and
// dials the app on `device_port` through a fresh service connection per
// attempt. It reports through three callbacks, called only on that thread and
// one at a time: the stream hand-over, the device list and status lines.
// Other threads reach it only through ConnectRequester and the drop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/stream.hpp"
#include "usbmux/codec.hpp"
#include "usbmux/socket.hpp"

namespace usbmux::watcher {

using socket::ServiceAddress;
using Clock = std::chrono::steady_clock;
// The watcher's view of the current instant; tests drive it by hand.
using Now = std::function<Clock::time_point()>;

inline constexpr std::uint16_t kDevicePort = 47804;
inline constexpr const char* kDefaultServicePath = "/var/run/usbmuxd";
// A failed or lost Listen connection is tried again after this long.
inline constexpr std::chrono::seconds kListenRetry{2};
// The loop turns this often when idle.
inline constexpr std::chrono::milliseconds kIdleTurn{100};
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::uint32_t kListenTag = 1;
inline constexpr std::uint32_t kConnectTag = 2;
inline constexpr const char* kAppNotOpen = "KIVORA is not open on the device";

struct UsbmuxConfig {
  ServiceAddress service = ServiceAddress::unix_path(kDefaultServicePath);
  std::uint16_t device_port = kDevicePort;
  // After a connect request, how long to keep trying while nothing listens.
  std::chrono::milliseconds connect_window{20'000};
  // Pause between two attempts while nothing listens.
  std::chrono::milliseconds connect_retry{1'000};
  // TCP connect to the service, and read and write time-out of every request
  // exchange (the Listen set-up and each Connect).
  std::chrono::milliseconds service_timeout{3'000};
};

// What the device-list callback receives for each device.
struct UsbmuxDevice {
  std::string id;     // "usbmux:{udid}": also what a connect request names
  std::string label;  // "iPhone", "iPad" or "iPad or iPhone"
  std::string name;   // "usbmux {udid}": used in status lines and for streams
  std::optional<std::string> note;  // why the last connect failed

  bool operator==(const UsbmuxDevice&) const = default;
};

// "iPhone" for product id 4776, "iPad" for 4779, else "iPad or iPhone".
std::string label(std::optional<std::uint16_t> product_id);

// One attached device as the watcher keeps it.
struct Device {
  codec::Attached attached;
  std::optional<std::string> note;
  // While set, the device is being connected: the end of its window.
  std::optional<Clock::time_point> connect_until;
  Clock::time_point next_attempt{};
  // Whether the nothing-listens line was written for the current request.
  bool told_waiting = false;

  UsbmuxDevice listing() const;
};

// Returns whether the stream was taken; a stream not taken is closed.
using OnStream = std::function<bool(const std::string& name, transport::stream::BoxedStream stream)>;
using OnDevices = std::function<void(const std::vector<UsbmuxDevice>& devices)>;
using OnText = std::function<void(std::string_view line)>;

namespace detail {

// Unbounded queue of connect requests, many senders, one receiver.
class RequestChannel {
 public:
  bool send(std::string id);
  std::vector<std::string> take_all();
  void close_receiver();

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::string> queue_;
  bool receiver_alive_ = true;
};

}  // namespace detail

// Asks the watcher to connect to a device; cheap to copy, any thread.
class ConnectRequester {
 public:
  explicit ConnectRequester(std::shared_ptr<detail::RequestChannel> channel) : channel_(std::move(channel)) {}
  // `id` is a UsbmuxDevice::id. False when the watcher thread is gone.
  bool request(std::string_view id) const;

 private:
  std::shared_ptr<detail::RequestChannel> channel_;
};

// The watcher thread's state. Not thread-safe: only "usbmux-watcher" uses it.
class Watch {
 public:
  Watch(UsbmuxConfig config, std::shared_ptr<detail::RequestChannel> requests, OnStream on_stream,
        OnDevices on_devices, OnText on_text, Now now = Clock::now);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Turns until the flag is set; the flag is read before each turn.
  void run(const std::atomic<bool>& stop);
  // One turn: the Listen connection, the requests, the due connect attempts,
  // then the device list when it changed.
  void turn(const std::atomic<bool>& stop);

 private:
  struct Listen {
    socket::Socket socket;
    base::Bytes buffer;
  };
  struct NothingListens {};
  using Attempt = std::variant<transport::stream::BoxedStream, std::string, NothingListens>;

  void open_listen();
  bool read_listen();
  bool event(const codec::Reply& reply);
  bool attach(const codec::Attached& attached);
  bool take_requests();
  bool try_connects();
  Attempt connect(const Device& device);
  void publish();
  void text(std::string_view line) { on_text_(line); }

  UsbmuxConfig config_;
  std::shared_ptr<detail::RequestChannel> requests_;
  OnStream on_stream_;
  OnDevices on_devices_;
  OnText on_text_;
  Now now_;
  std::map<std::uint32_t, Device> devices_;
  std::optional<Listen> listen_;
  std::optional<std::string> last_failure_;
  Clock::time_point next_listen_;
};

class UsbmuxWatcher {
 public:
  // Starts "usbmux-watcher"; the I/O error of a failed thread start.
  static base::Result<UsbmuxWatcher, base::IoError> start(UsbmuxConfig config, OnStream on_stream,
                                                          OnDevices on_devices, OnText on_text);

  UsbmuxWatcher(UsbmuxWatcher&&) noexcept = default;
  UsbmuxWatcher& operator=(UsbmuxWatcher&&) = delete;
  // Sets the stop flag and joins the thread; a turn in progress ends first.
  ~UsbmuxWatcher();

  ConnectRequester requester() const { return ConnectRequester(requests_); }

 private:
  UsbmuxWatcher() = default;

  std::shared_ptr<detail::RequestChannel> requests_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace usbmux::watcher
