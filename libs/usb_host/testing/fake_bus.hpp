#pragma once
// An in-memory USB bus for tests: scripted phones that record the control
// transfers they get, leave the bus on the accessory start and come back as
// 18d1:2d01 at the same port, and accessories whose bulk pipes are joined to
// an in-process device app.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "transport/stream.hpp"
#include "usb_host/bus.hpp"

namespace usb_host::testing {

struct ControlRecord {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;  // asked for (IN) or sent (OUT)
  base::Bytes data;          // sent (OUT)
  bool operator==(const ControlRecord&) const = default;
};

// The accessory's side of its bulk pipes. The host's IN pipe reads what the
// app writes (each write one chunk, a zero-length write a zero-length
// packet); its OUT pipe feeds what the app reads.
class AccessoryPipe : public std::enable_shared_from_this<AccessoryPipe> {
 public:
  // A byte stream of the device app for its next connection: reads what the
  // host sends from now on, writes to the host. Its reads wait at most 50 ms.
  transport::stream::BoxedStream app_stream();
  // The cable is pulled: pending and later transfers fail (no device).
  void unplug();
  // Every OUT transfer's length, in order (0 for a zero-length packet).
  std::vector<std::size_t> out_transfers() const;
  // Makes OUT transfers time out, as a device that stopped reading.
  void stall_out(bool stalled);
  // Queues one IN chunk as it is.
  void send_to_host(base::ByteSpan bytes);

  // Host side, used by the bus's pipes.
  base::Result<base::Bytes, bus::Error> complete_in(base::Bytes buffer, std::chrono::milliseconds timeout,
                                                    bool& timed_out);
  base::Result<void, bus::Error> take_out(base::ByteSpan bytes);
  bool gone() const;

 private:
  friend class AppReader;
  friend class AppWriter;
  friend class AppShutdown;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<base::Bytes> to_host_;  // guarded by lock_
  base::Bytes from_host_;            // guarded by lock_
  std::vector<std::size_t> out_sizes_;
  std::uint64_t app_generation_ = 0;  // the app stream that may read
  bool gone_ = false;
  bool stalled_ = false;
};

class FakeBus final : public bus::Bus, public std::enable_shared_from_this<FakeBus> {
 public:
  // One plugged device; the test may read and change it under the bus.
  struct Device {
    bus::DeviceInfo info;  // native is filled by the bus
    std::vector<endpoints::InterfaceModel> configuration;
    std::uint8_t alternate = 0;  // the interface's current setting
    base::Bytes protocol_answer{2, 0};
    std::optional<bus::Error> open_error;
    std::optional<bus::Error> claim_error;
    std::optional<std::string> accessory_serial;  // the serial of the accessory it becomes
    std::shared_ptr<AccessoryPipe> pipe;          // accessories
    // Guarded by the bus lock.
    std::vector<ControlRecord> controls;
    std::vector<std::uint8_t> alternates_selected;
  };

  // A phone in normal mode (18d1:4ee7, an ADB interface) at bus 1 and the
  // port chain.
  std::shared_ptr<Device> plug_phone(std::string serial, std::vector<std::uint8_t> ports);
  // A device in accessory mode (18d1:2d01) with a bulk pair on interface 0.
  std::shared_ptr<Device> plug_accessory(std::vector<std::uint8_t> ports, std::optional<std::string> serial);
  void plug(std::shared_ptr<Device> device);
  // With pipe_fails false the device leaves the listing while its pipes
  // still work, as when a link is slow to notice a quick replug.
  void unplug(const std::shared_ptr<Device>& device, bool pipe_fails = true);
  // The device plugged now with these ids, or none.
  std::shared_ptr<Device> find(std::uint16_t vendor_id, std::uint16_t product_id) const;
  std::vector<ControlRecord> controls(const std::shared_ptr<Device>& device) const;
  // Waits (up to 5 s) until list has been called `more` further times.
  bool wait_lists(std::size_t more);
  void fail_listing(std::optional<std::string> error);

  base::Result<std::vector<bus::DeviceInfo>, std::string> list() override;
  base::Result<std::shared_ptr<bus::DeviceHandle>, bus::Error> open(const bus::DeviceInfo& device) override;

  // Handle side.
  base::Result<base::Bytes, bus::Error> control(const std::shared_ptr<Device>& device, ControlRecord record);
  void select_alternate(const std::shared_ptr<Device>& device, std::uint8_t setting);

 private:
  mutable std::mutex lock_;
  std::condition_variable listed_;
  std::vector<std::shared_ptr<Device>> devices_;  // guarded by lock_
  std::optional<std::string> list_error_;         // guarded by lock_
  std::size_t lists_ = 0;                         // guarded by lock_
  std::uint32_t next_address_ = 1;                // guarded by lock_
};

}  // namespace usb_host::testing
