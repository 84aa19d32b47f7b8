/*
 * Simulates a USB bus in memory, with phones that switch to accessory mode and accessories whose
 * two ends a test can drive. FakeBus keeps the plugged devices and records control transfers; a
 * handle from open passes its requests back to the bus. Bulk data goes through an AccessoryPipe:
 * the host's transfers land in from_host_ for the app's reader, and what the app writes queues in
 * to_host_ for the host. Bus and pipe each have their own lock and condition variable, and the
 * code here does not hold both locks at once.
 */
#include "usb_host/testing/fake_bus.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/gcc_false_positive.hpp"
#include "usb_host/aoa.hpp"

namespace usb_host::testing {
namespace {

using std::chrono::milliseconds;

// Bounds a read on the app's side, so a reader with nothing to read gets control back regularly.
constexpr milliseconds kAppReadWait{50};
const bus::Error kGone{bus::Error::Kind::NoDevice, "No such device (it may have been disconnected)"};

// Ties a listed DeviceInfo to its device. The reference is weak because the device's own info
// holds this object: a strong one would form a cycle and the device would never be freed.
class FakeNative final : public bus::NativeDevice {
 public:
  explicit FakeNative(std::weak_ptr<FakeBus::Device> device) : device(std::move(device)) {}
  std::weak_ptr<FakeBus::Device> device;
};

}  // namespace

// The app's reading end. It reports the end of the stream as 0 bytes, and a wait without data as a
// TimedOut error, so a caller can tell the two apart.
class AppReader final : public transport::stream::Reader {
 public:
  AppReader(std::shared_ptr<AccessoryPipe> pipe, std::uint64_t generation, std::shared_ptr<bool> closed)
      : pipe_(std::move(pipe)), generation_(generation), closed_(std::move(closed)) {}
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) override {
    // Returns before waiting, since a read into no space could not make progress.
    if (out.empty()) return std::size_t{0};
    std::unique_lock lock(pipe_->lock_);
    auto readable = [&] { return ended() || !pipe_->from_host_.empty(); };
    if (!pipe_->changed_.wait_for(lock, kAppReadWait, readable))
      return base::Err{base::IoError(base::IoKind::TimedOut, "nothing from the host yet")};
    // The end goes before the data: bytes still queued when the stream closes or the device goes
    // are not delivered.
    if (ended()) return std::size_t{0};
    auto& bytes = pipe_->from_host_;
    const std::size_t n = std::min(out.size(), bytes.size());
    std::copy_n(bytes.begin(), n, out.begin());
    // What did not fit stays for the next read: with 5 bytes queued and room for 3, this read
    // returns 3 and leaves 2.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  // Call with the pipe's lock held. A newer app_stream raises the pipe's generation, which ends
  // this reader even though its own stream was not shut down.
  bool ended() const { return *closed_ || pipe_->gone_ || pipe_->app_generation_ != generation_; }
  std::shared_ptr<AccessoryPipe> pipe_;
  std::uint64_t generation_;
  std::shared_ptr<bool> closed_;  // guarded by the pipe's lock
};

class AppWriter final : public transport::stream::Writer {
 public:
  AppWriter(std::shared_ptr<AccessoryPipe> pipe, std::shared_ptr<bool> closed)
      : pipe_(std::move(pipe)), closed_(std::move(closed)) {}
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override {
    {
      std::lock_guard lock(pipe_->lock_);
      if (pipe_->gone_ || *closed_)
        return base::Err{base::IoError(base::IoKind::BrokenPipe, "the app stream is closed")};
      // Each write becomes a chunk of its own, so the host receives it as a separate transfer and
      // not merged with the next one.
      pipe_->to_host_.emplace_back(bytes.begin(), bytes.end());
    }
    pipe_->changed_.notify_all();
    return bytes.size();
  }

 private:
  std::shared_ptr<AccessoryPipe> pipe_;
  std::shared_ptr<bool> closed_;
};

// Closes one app stream through the flag it shares with that stream's reader and writer. The pipe
// itself stays usable, so another stream can be opened on it.
class AppShutdown final : public transport::stream::StreamShutdown {
 public:
  AppShutdown(std::shared_ptr<AccessoryPipe> pipe, std::shared_ptr<bool> closed)
      : pipe_(std::move(pipe)), closed_(std::move(closed)) {}
  void shutdown() override {
    {
      std::lock_guard lock(pipe_->lock_);
      *closed_ = true;
    }
    // Wakes a reader that is waiting for data, so it sees the end at once instead of after its
    // time limit.
    pipe_->changed_.notify_all();
  }

 private:
  std::shared_ptr<AccessoryPipe> pipe_;
  std::shared_ptr<bool> closed_;
};

// Opens the app's end afresh. The new generation ends the reader of an earlier stream, and host
// bytes nobody has read are dropped: after a second call the generation is 2, and the reader made
// with 1 returns 0. Chunks already queued for the host are kept. The pipe must be owned by a
// shared_ptr, as shared_from_this requires.
transport::stream::BoxedStream AccessoryPipe::app_stream() {
  auto self = shared_from_this();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(lock_);
    generation = ++app_generation_;
    from_host_.clear();
  }
  changed_.notify_all();
  auto closed = std::make_shared<bool>(false);
  return transport::stream::BoxedStream{std::make_unique<AppReader>(self, generation, closed),
                                        std::make_unique<AppWriter>(self, closed),
                                        std::make_unique<AppShutdown>(self, closed)};
}

// Makes both directions fail from now on and wakes whoever is waiting: the app's reader sees the
// end, its writer a broken pipe, and the host's transfers get NoDevice.
void AccessoryPipe::unplug() {
  {
    std::lock_guard lock(lock_);
    gone_ = true;
  }
  changed_.notify_all();
}

std::vector<std::size_t> AccessoryPipe::out_transfers() const {
  std::lock_guard lock(lock_);
  return out_sizes_;
}

// While stalled, host transfers fail with TimedOut immediately, without spending the time they
// were given. No wait depends on this flag, so nothing is notified.
void AccessoryPipe::stall_out(bool stalled) {
  std::lock_guard lock(lock_);
  stalled_ = stalled;
}

// Queues a chunk for the host without an app stream, so a test can play the device directly.
void AccessoryPipe::send_to_host(base::ByteSpan bytes) {
  {
    std::lock_guard lock(lock_);
    to_host_.emplace_back(bytes.begin(), bytes.end());
  }
  changed_.notify_all();
}

bool AccessoryPipe::gone() const {
  std::lock_guard lock(lock_);
  return gone_;
}

// Completes one host read with at most one chunk. A chunk longer than the buffer is spread over
// several calls: 600 bytes into buffers of 512 give 512 and then 88. On a timeout the result is a
// success that carries the untouched buffer, so the caller must look at timed_out first.
base::Result<base::Bytes, bus::Error> AccessoryPipe::complete_in(base::Bytes buffer, milliseconds timeout,
                                                                 bool& timed_out) {
  std::unique_lock lock(lock_);
  timed_out = !changed_.wait_for(lock, timeout, [&] { return gone_ || !to_host_.empty(); });
  if (timed_out) return buffer;
  // Checked before the queue, so chunks still waiting when the device goes are lost to the host.
  if (gone_) return base::Err{kGone};
  base::Bytes& chunk = to_host_.front();
  const std::size_t n = std::min(buffer.size(), chunk.size());
  std::copy_n(chunk.begin(), n, buffer.begin());
  chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  if (chunk.empty()) to_host_.pop_front();
  buffer.resize(n);
  return buffer;
}

// A refused transfer leaves no trace: both checks come before the bytes are queued and the size is
// recorded, so out_transfers lists accepted transfers only.
base::Result<void, bus::Error> AccessoryPipe::take_out(base::ByteSpan bytes) {
  {
    std::lock_guard lock(lock_);
    if (gone_) return base::Err{kGone};
    if (stalled_) return base::Err{bus::Error{bus::Error::Kind::TimedOut, "Operation timed out"}};
    from_host_.insert(from_host_.end(), bytes.begin(), bytes.end());
    out_sizes_.push_back(bytes.size());
  }
  changed_.notify_all();
  return base::ok;
}

namespace {

// The host's reading end: submitted buffers queue here and are filled in order. The queue has no
// lock, so submit, wait and pending must not run at the same time.
class FakeIn final : public bus::InPipe {
 public:
  explicit FakeIn(std::shared_ptr<AccessoryPipe> pipe) : pipe_(std::move(pipe)) {}
  base::Result<void, bus::Error> submit(base::Bytes buffer) override {
    if (pipe_->gone()) return base::Err{kGone};
    queued_.push_back(std::move(buffer));
    return base::ok;
  }
  // Gives nullopt both when no buffer is queued and when the time runs out; pending tells the two
  // apart.
  std::optional<base::Result<base::Bytes, bus::Error>> wait(milliseconds timeout) override {
    if (queued_.empty()) return std::nullopt;
    bool timed_out = false;
    auto done = pipe_->complete_in(std::move(queued_.front()), timeout, timed_out);
    if (timed_out) {
      // The buffer was moved out for the attempt. Putting it back in front keeps it pending, and
      // the next wait uses it again.
      queued_.front() = std::move(done).value();
      return std::nullopt;
    }
    // A failure uses up a buffer too, so after an unplug each wait returns NoDevice until none is
    // pending.
    queued_.pop_front();
    return done;
  }
  std::size_t pending() const override { return queued_.size(); }

 private:
  std::shared_ptr<AccessoryPipe> pipe_;
  std::deque<base::Bytes> queued_;
};

class FakeOut final : public bus::OutPipe {
 public:
  explicit FakeOut(std::shared_ptr<AccessoryPipe> pipe) : pipe_(std::move(pipe)) {}
  base::Result<void, bus::Error> transfer(base::ByteSpan bytes, milliseconds) override {
    return pipe_->take_out(bytes);
  }

 private:
  std::shared_ptr<AccessoryPipe> pipe_;
};

// An opened device. It keeps the bus and the device alive, so it can outlast an unplug; control
// transfers then fail because the bus no longer finds the device in its list.
class FakeHandle final : public bus::DeviceHandle {
 public:
  FakeHandle(std::shared_ptr<FakeBus> bus, std::shared_ptr<FakeBus::Device> device)
      : bus_(std::move(bus)), device_(std::move(device)) {}

  base::Result<base::Bytes, bus::Error> control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                                   std::uint16_t index, std::uint16_t length, milliseconds) override {
    return bus_->control(device_, ControlRecord{request_type, request, value, index, length, {}});
  }
  base::Result<void, bus::Error> control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                             std::uint16_t index, base::ByteSpan data, milliseconds) override {
    auto done = bus_->control(
        device_, ControlRecord{request_type, request, value, index, static_cast<std::uint16_t>(data.size()),
                               base::Bytes(data.begin(), data.end())});
    if (!done.ok()) return base::Err{std::move(done).error()};
    return base::ok;
  }
  base::Result<void, bus::Error> claim_interface(std::uint8_t) override {
    if (device_->claim_error) return base::Err{*device_->claim_error};
    return base::ok;
  }
  base::Result<std::vector<endpoints::InterfaceModel>, bus::Error> active_configuration() override {
    return device_->configuration;
  }
  base::Result<std::uint8_t, bus::Error> alternate_setting(std::uint8_t) override { return device_->alternate; }
  base::Result<void, bus::Error> set_alternate_setting(std::uint8_t, std::uint8_t setting) override {
    bus_->select_alternate(device_, setting);
    return base::ok;
  }
  // The endpoint address is not looked at: whichever one is asked for leads to the device's single
  // pipe. A phone in normal mode has no pipe, so opening fails there.
  base::Result<std::unique_ptr<bus::InPipe>, bus::Error> open_in(std::uint8_t) override {
    if (!device_->pipe) return base::Err{bus::Error{bus::Error::Kind::Other, "no such endpoint"}};
    return std::unique_ptr<bus::InPipe>(std::make_unique<FakeIn>(device_->pipe));
  }
  base::Result<std::unique_ptr<bus::OutPipe>, bus::Error> open_out(std::uint8_t) override {
    if (!device_->pipe) return base::Err{bus::Error{bus::Error::Kind::Other, "no such endpoint"}};
    return std::unique_ptr<bus::OutPipe>(std::make_unique<FakeOut>(device_->pipe));
  }

 private:
  std::shared_ptr<FakeBus> bus_;
  std::shared_ptr<FakeBus::Device> device_;
};

}  // namespace

std::shared_ptr<FakeBus::Device> FakeBus::plug_phone(std::string serial, std::vector<std::uint8_t> ports) {
  auto device = std::make_shared<Device>();
  device->info.vendor_id = 0x18D1;
  device->info.product_id = 0x4EE7;
  // A one-letter text written into a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  device->info.bus_id = "1";
  SW_GCC_FALSE_POSITIVE_END
  device->info.port_chain = std::move(ports);
  device->info.manufacturer = "Google";
  device->info.product = "Pixel 7";
  device->info.serial = std::move(serial);
  device->info.interfaces = {{0xFF, 0x42, 0x01}, {0x06, 0x01, 0x01}};
  plug(device);
  return device;
}

std::shared_ptr<FakeBus::Device> FakeBus::plug_accessory(std::vector<std::uint8_t> ports,
                                                         std::optional<std::string> serial) {
  auto device = std::make_shared<Device>();
  device->info.vendor_id = 0x18D1;
  device->info.product_id = 0x2D01;
  // A one-letter text written into a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  device->info.bus_id = "1";
  SW_GCC_FALSE_POSITIVE_END
  device->info.port_chain = std::move(ports);
  device->info.manufacturer = "Google";
  device->info.product = "Pixel 7";
  device->info.serial = std::move(serial);
  device->info.interfaces = {{0xFF, 0xFF, 0x00}, {0xFF, 0x42, 0x01}};
  device->configuration = {
      {{{512, 0x81, 2}, {512, 0x01, 2}}, 0, 0},
      {{{512, 0x82, 2}, {512, 0x02, 2}}, 1, 0},
  };
  // Set before plug, because once the device is listed another thread may open it and ask for its
  // pipe.
  device->pipe = std::make_shared<AccessoryPipe>();
  plug(device);
  return device;
}

void FakeBus::plug(std::shared_ptr<Device> device) {
  std::lock_guard lock(lock_);
  // The number grows with each plug, so a device that returns to the same port gets a new
  // device_id, such as "1.5" after "1.4", while its port chain stays the same.
  device->info.device_id = fmt::format("{}.{}", device->info.bus_id, next_address_++);
  device->info.native = std::make_shared<FakeNative>(device);
  devices_.push_back(std::move(device));
}

// With pipe_fails false the device leaves the listing but its open pipe goes on working, so the
// two signs of an unplug can be tested apart. The pipe is told after the bus lock is released.
void FakeBus::unplug(const std::shared_ptr<Device>& device, bool pipe_fails) {
  {
    std::lock_guard lock(lock_);
    std::erase(devices_, device);
  }
  if (device->pipe && pipe_fails) device->pipe->unplug();
}

std::shared_ptr<FakeBus::Device> FakeBus::find(std::uint16_t vendor_id, std::uint16_t product_id) const {
  std::lock_guard lock(lock_);
  for (const auto& d : devices_)
    if (d->info.vendor_id == vendor_id && d->info.product_id == product_id) return d;
  return nullptr;
}

std::vector<ControlRecord> FakeBus::controls(const std::shared_ptr<Device>& device) const {
  std::lock_guard lock(lock_);
  return device->controls;
}

// Waits until this many further listings have been made, counted from the call: at 7 listings, 2
// more means waiting for the 9th. Returns false if that takes longer than 5 s.
bool FakeBus::wait_lists(std::size_t more) {
  std::unique_lock lock(lock_);
  const std::size_t target = lists_ + more;
  return listed_.wait_for(lock, std::chrono::seconds(5), [&] { return lists_ >= target; });
}

void FakeBus::fail_listing(std::optional<std::string> error) {
  std::lock_guard lock(lock_);
  list_error_ = std::move(error);
}

base::Result<std::vector<bus::DeviceInfo>, std::string> FakeBus::list() {
  base::Result<std::vector<bus::DeviceInfo>, std::string> result = std::vector<bus::DeviceInfo>{};
  {
    std::lock_guard lock(lock_);
    // Failed listings count as well, so wait_lists also works while fail_listing is in effect.
    ++lists_;
    if (list_error_) {
      result = base::Err{*list_error_};
    } else {
      for (const auto& d : devices_) result->push_back(d->info);
    }
  }
  listed_.notify_all();
  return result;
}

base::Result<std::shared_ptr<bus::DeviceHandle>, bus::Error> FakeBus::open(const bus::DeviceInfo& info) {
  const auto* native = dynamic_cast<const FakeNative*>(info.native.get());
  // Gives null for an info that came from another kind of bus, and for a device that nobody owns
  // any more; both are answered as gone.
  auto device = native ? native->device.lock() : nullptr;
  if (!device) return base::Err{kGone};
  if (device->open_error) return base::Err{*device->open_error};
  return std::shared_ptr<bus::DeviceHandle>(std::make_shared<FakeHandle>(shared_from_this(), std::move(device)));
}

// Records and answers a control transfer. A kStart request also replaces the phone with an
// accessory on the same port, after which the old handle's requests are refused with NoDevice.
base::Result<base::Bytes, bus::Error> FakeBus::control(const std::shared_ptr<Device>& device, ControlRecord record) {
  std::shared_ptr<Device> accessory;
  base::Result<base::Bytes, bus::Error> answer = base::Bytes{};
  {
    std::lock_guard lock(lock_);
    if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) return base::Err{kGone};
    device->controls.push_back(record);
    if (record.request == aoa::kGetProtocol) answer = device->protocol_answer;
    if (record.request == aoa::kStart) {
      // The phone leaves the bus and comes back in accessory mode on its port.
      std::erase(devices_, device);
      // Serves only to carry the port chain and the new serial out of the locked block; the
      // accessory that appears on the bus is built by plug_accessory.
      accessory = std::make_shared<Device>();
      accessory->info = device->info;
      accessory->info.product_id = 0x2D01;
      accessory->info.serial = device->accessory_serial;
    }
  }
  if (accessory) {
    auto ports = accessory->info.port_chain;
    auto serial = accessory->info.serial;
    // Must stay outside the locked block, since plug takes the same lock. Between the two steps a
    // listing can find neither the phone nor the accessory, as with a real device that reconnects.
    plug_accessory(std::move(ports), std::move(serial));
  }
  return answer;
}

void FakeBus::select_alternate(const std::shared_ptr<Device>& device, std::uint8_t setting) {
  std::lock_guard lock(lock_);
  device->alternate = setting;
  // alternate holds the current setting, while this list keeps the whole sequence, including
  // repeated choices of the same one.
  device->alternates_selected.push_back(setting);
}

}  // namespace usb_host::testing
