#pragma once
// The USB host library as the watcher needs it: list the attached devices and
// open one into a handle for control transfers, interface claims, alternate
// settings and bulk pipes. libusb stands behind it in the product
// (usb_host/libusb.hpp), an in-memory bus in tests (usb_host/testing).
//
// Lifetime: a handle and every pipe opened from it keep the device (and the
// library's context) open; they may outlive the Bus and the watcher, as a
// bulk writer held by the server does. A pipe cancels its pending transfers
// before it frees them. A handle and its pipes may be used from different
// threads; each pipe by one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "usb_host/devices.hpp"
#include "usb_host/endpoints.hpp"

namespace usb_host::bus {

using std::chrono::milliseconds;

// A failure of the library, with its text.
struct Error {
  enum class Kind : std::uint8_t { Other, TimedOut, NoDevice, Busy };
  Kind kind = Kind::Other;
  std::string text;
  bool operator==(const Error&) const = default;
};

// The library's own record of a listed device; only its bus reads it.
class NativeDevice {
 public:
  virtual ~NativeDevice() = default;
};

struct DeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string bus_id;
  std::vector<std::uint8_t> port_chain;  // empty when the library gives none
  std::string device_id;                 // the library's opaque id, as text
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::vector<devices::InterfaceClass> interfaces;
  std::shared_ptr<const NativeDevice> native;
};

// A bulk IN endpoint with queued transfers.
class InPipe {
 public:
  virtual ~InPipe() = default;
  // Queues one transfer asking for buffer.size() bytes.
  virtual base::Result<void, Error> submit(base::Bytes buffer) = 0;
  // The oldest completed transfer: its buffer cut to the bytes received, or
  // its failure (the buffer is gone); none when the time-out passed first.
  virtual std::optional<base::Result<base::Bytes, Error>> wait(milliseconds timeout) = 0;
  // Transfers submitted and not yet handed out by wait.
  virtual std::size_t pending() const = 0;
};

// A bulk OUT endpoint. A transfer that outlasts its time-out is cancelled and
// fails with Kind::TimedOut.
class OutPipe {
 public:
  virtual ~OutPipe() = default;
  virtual base::Result<void, Error> transfer(base::ByteSpan bytes, milliseconds timeout) = 0;
};

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // Control transfers; request_type is the whole bmRequestType.
  virtual base::Result<base::Bytes, Error> control_in(std::uint8_t request_type, std::uint8_t request,
                                                      std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                                      milliseconds timeout) = 0;
  virtual base::Result<void, Error> control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                                std::uint16_t index, base::ByteSpan data, milliseconds timeout) = 0;
  // Kind::Busy when another program holds the interface.
  virtual base::Result<void, Error> claim_interface(std::uint8_t number) = 0;
  // Every interface descriptor of the active configuration, alternate
  // settings included, in descriptor order.
  virtual base::Result<std::vector<endpoints::InterfaceModel>, Error> active_configuration() = 0;
  virtual base::Result<std::uint8_t, Error> alternate_setting(std::uint8_t interface) = 0;
  virtual base::Result<void, Error> set_alternate_setting(std::uint8_t interface, std::uint8_t setting) = 0;
  virtual base::Result<std::unique_ptr<InPipe>, Error> open_in(std::uint8_t address) = 0;
  virtual base::Result<std::unique_ptr<OutPipe>, Error> open_out(std::uint8_t address) = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // The devices attached now; the text of the library's failure otherwise.
  virtual base::Result<std::vector<DeviceInfo>, std::string> list() = 0;
  virtual base::Result<std::shared_ptr<DeviceHandle>, Error> open(const DeviceInfo& device) = 0;
};

}  // namespace usb_host::bus
