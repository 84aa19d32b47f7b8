/*
 * Implements the bus interface on libusb: it lists devices, opens them, and moves data through
 * control transfers and bulk pipes. The first list call starts the library, and open needs a
 * device that came from such a listing. Ownership runs upwards through shared pointers, from pipe
 * to handle to context, so closing happens in the right order whichever object the caller drops
 * first. IN transfers are asynchronous: submit queues them, a callback marks them complete, and
 * wait hands them out in order. OUT and control transfers block the calling thread.
 */
#include "usb_host/libusb.hpp"

#include <fmt/format.h>
#include <libusb.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace usb_host::libusb {
namespace {

using bus::Error;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How long a closing pipe waits for its cancelled transfers to come back.
constexpr milliseconds kCancelWait{2000};
// Upper bound for one event-handling call, so that the loops around it look at their deadline and
// flag again at least this often.
constexpr milliseconds kEventSlice{50};
constexpr std::uint8_t kGetInterface = 0x0A;
// 0x80 for device to host plus 1 for an interface as recipient; the type bits stay 0 for a
// standard request.
constexpr std::uint8_t kStandardInterfaceIn = 0x81;

// Takes the negative codes that library calls return. Codes without a kind of their own become
// Other and are told apart only by the text.
Error error_of(int code) {
  Error::Kind kind = Error::Kind::Other;
  if (code == LIBUSB_ERROR_TIMEOUT) kind = Error::Kind::TimedOut;
  if (code == LIBUSB_ERROR_NO_DEVICE) kind = Error::Kind::NoDevice;
  if (code == LIBUSB_ERROR_BUSY) kind = Error::Kind::Busy;
  return Error{kind, libusb_strerror(code)};
}

// Takes the status of a finished transfer, which is a separate enumeration from the return codes
// handled by error_of; the two must not be mixed.
Error error_of_status(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT: return Error{Error::Kind::TimedOut, "the transfer timed out"};
    case LIBUSB_TRANSFER_NO_DEVICE: return Error{Error::Kind::NoDevice, "the device is gone"};
    case LIBUSB_TRANSFER_STALL: return Error{Error::Kind::Other, "the endpoint stalled"};
    case LIBUSB_TRANSFER_OVERFLOW: return Error{Error::Kind::Other, "the device sent more than asked"};
    case LIBUSB_TRANSFER_CANCELLED: return Error{Error::Kind::Other, "the transfer was cancelled"};
    default: return Error{Error::Kind::Other, "the transfer failed"};
  }
}

// Splits a duration into whole seconds and remaining microseconds: 2.5 s becomes {2, 500000}. A
// negative duration becomes zero, which makes the library poll without blocking.
timeval timeval_of(Clock::duration d) {
  const auto us = std::max<long long>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The library's context: shared by the bus, every listed device, handle and
// pipe, so it is freed only after the last of them.
class Context {
 public:
  // Takes ownership of ctx; the destructor shuts the library context down.
  explicit Context(libusb_context* ctx) : ctx_(ctx) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { libusb_exit(ctx_); }
  libusb_context* get() const { return ctx_; }

 private:
  libusb_context* ctx_;
};

// Holds its own reference to the device, so the device outlives the list it came from. The
// destructor body drops that reference before the context_ member is released, as libusb needs the
// context until then.
class NativeUsb final : public bus::NativeDevice {
 public:
  NativeUsb(std::shared_ptr<Context> context, libusb_device* device)
      : context_(std::move(context)), device_(libusb_ref_device(device)) {}
  ~NativeUsb() override { libusb_unref_device(device_); }
  libusb_device* device() const { return device_; }
  const std::shared_ptr<Context>& context() const { return context_; }

 private:
  std::shared_ptr<Context> context_;
  libusb_device* device_;
};

// An opened device; closed after the last pipe opened from it is gone.
class Handle {
 public:
  Handle(std::shared_ptr<Context> context, libusb_device_handle* handle)
      : context_(std::move(context)), handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // Claimed interfaces are given back while the handle is still open. The context member goes
    // only after this body, so the library is still running for both calls.
    for (const int number : claimed_) libusb_release_interface(handle_, number);
    libusb_close(handle_);
  }
  libusb_device_handle* get() const { return handle_; }
  libusb_context* context() const { return context_->get(); }
  void claimed(int number) {
    std::lock_guard lock(lock_);
    claimed_.insert(number);
  }

 private:
  std::shared_ptr<Context> context_;
  libusb_device_handle* handle_;
  std::mutex lock_;
  std::set<int> claimed_;  // guarded by lock_ (read unlocked only by the last owner)
};

// One queued IN transfer. `completed` is set by the library's callback on
// whichever thread handles events (a writer's blocking transfer may), under
// the library's event lock; the pipe reads it atomically outside that lock.
struct Slot {
  libusb_transfer* transfer = nullptr;
  // The library writes into this storage while the transfer is pending, so it must not be resized
  // or replaced until done() is true.
  base::Bytes buffer;
  // A plain int because the library's event call takes an int pointer to watch.
  int completed = 0;

  // The acquire load pairs with the release store in the callback: whoever sees 1 also sees the
  // status, length and bytes written before it.
  bool done() const { return __atomic_load_n(&completed, __ATOMIC_ACQUIRE) != 0; }
};

// Only raises the flag. Freeing is left to wait or the pipe's destructor, so the slot has one
// owner at any time.
extern "C" void on_in_done(libusb_transfer* transfer) {
  __atomic_store_n(&static_cast<Slot*>(transfer->user_data)->completed, 1, __ATOMIC_RELEASE);
}

// Keeps raw pointers to its queued slots because the library holds their addresses too. Each slot
// leaves through wait or through the destructor.
class LibusbIn final : public bus::InPipe {
 public:
  LibusbIn(std::shared_ptr<Handle> handle, std::uint8_t endpoint) : handle_(std::move(handle)), endpoint_(endpoint) {}
  LibusbIn(const LibusbIn&) = delete;
  LibusbIn& operator=(const LibusbIn&) = delete;

  // No transfer may complete into freed memory: cancel every pending one and
  // wait for the library to hand it back before freeing it.
  ~LibusbIn() override {
    // Cancelling is only a request: the transfer still belongs to the library until its callback
    // has run, hence the wait that follows.
    for (Slot* slot : in_flight_)
      if (!slot->done()) libusb_cancel_transfer(slot->transfer);
    // One deadline covers all slots, so closing a pipe with many queued transfers does not wait
    // two seconds for each.
    const auto deadline = Clock::now() + kCancelWait;
    for (Slot* slot : in_flight_) {
      while (!slot->done() && Clock::now() < deadline) {
        timeval tv = timeval_of(kEventSlice);
        // Passing the slot's flag lets the call return early when another thread has already
        // handled this completion.
        libusb_handle_events_timeout_completed(handle_->context(), &tv, &slot->completed);
      }
    }
    for (Slot* slot : in_flight_) {
      // One the library never gave back stays allocated (with the handle and
      // context it points into): a small leak beats a write into freed memory.
      if (!slot->done()) {
        // This heap copy is never deleted, so the handle's use count cannot reach zero.
        static_cast<void>(new std::shared_ptr<Handle>(handle_));
        continue;
      }
      libusb_free_transfer(slot->transfer);
      delete slot;
    }
  }

  base::Result<void, Error> submit(base::Bytes buffer) override {
    auto slot = std::make_unique<Slot>();
    // The 0 is the number of isochronous packets, which bulk transfers do not use.
    slot->transfer = libusb_alloc_transfer(0);
    if (!slot->transfer) return base::Err{Error{Error::Kind::Other, "out of memory"}};
    // Moved into the slot before its address is taken, so the pointer given to the library stays
    // valid for as long as the slot.
    slot->buffer = std::move(buffer);
    // The final 0 sets no time-out on the transfer. It stays queued until data, a failure or a
    // cancel ends it, and the time-out given to wait only limits how long the caller waits.
    libusb_fill_bulk_transfer(slot->transfer, handle_->get(), endpoint_, slot->buffer.data(),
                              static_cast<int>(slot->buffer.size()), on_in_done, slot.get(), 0);
    if (const int rc = libusb_submit_transfer(slot->transfer); rc != 0) {
      // A rejected transfer was never queued and its callback will not run, so it is freed here;
      // the unique_ptr frees the slot and buffer.
      libusb_free_transfer(slot->transfer);
      return base::Err{error_of(rc)};
    }
    // From here the queue owns the slot, as the callback needs its address to stay put.
    in_flight_.push_back(slot.release());
    return base::ok;
  }

  std::optional<base::Result<base::Bytes, Error>> wait(milliseconds timeout) override {
    // With nothing queued no completion can arrive, so this returns at once instead of sitting out
    // the time-out.
    if (in_flight_.empty()) return std::nullopt;
    Slot* front = in_flight_.front();
    const auto deadline = Clock::now() + timeout;
    // The flag is tested before the deadline, so a transfer that is already complete is handed out
    // even with a time-out of zero.
    while (!front->done()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      // Waits for the shorter of the time left and one slice: with 20 ms left it asks for 20 ms,
      // with 300 ms left for 50 ms.
      timeval tv = timeval_of(std::min<Clock::duration>(left, kEventSlice));
      libusb_handle_events_timeout_completed(handle_->context(), &tv, &front->completed);
    }
    // Removed before the status is looked at, so a failed transfer also stops counting as pending
    // and the next call moves on to the one behind it.
    in_flight_.pop_front();
    std::unique_ptr<Slot> done(front);
    // Status and length live inside the transfer, so both are copied out before it is freed.
    const int status = done->transfer->status;
    const int actual = done->transfer->actual_length;
    libusb_free_transfer(done->transfer);
    if (status != LIBUSB_TRANSFER_COMPLETED)
      return base::Result<base::Bytes, Error>(base::Err{error_of_status(status)});
    // A short packet can end a transfer early: asking for 16,384 bytes and getting 512 returns a
    // buffer of 512. A zero-length packet gives an empty buffer, not an error.
    done->buffer.resize(static_cast<std::size_t>(std::max(0, actual)));
    return base::Result<base::Bytes, Error>(std::move(done->buffer));
  }

  // Counts completed transfers that wait has not yet returned, and does not handle events itself.
  std::size_t pending() const override { return in_flight_.size(); }

 private:
  std::shared_ptr<Handle> handle_;
  std::uint8_t endpoint_;
  std::deque<Slot*> in_flight_;  // submission order; bulk transfers complete in order
};

class LibusbOut final : public bus::OutPipe {
 public:
  LibusbOut(std::shared_ptr<Handle> handle, std::uint8_t endpoint) : handle_(std::move(handle)), endpoint_(endpoint) {}

  base::Result<void, Error> transfer(base::ByteSpan bytes, milliseconds timeout) override {
    // The library takes a non-const pointer, so the bytes are copied. Keeping the buffer as a
    // member reuses its memory between calls, which relies on one thread using the pipe at a time.
    buffer_.assign(bytes.begin(), bytes.end());
    int actual = 0;
    // The library cancels the transfer itself when the time-out passes.
    const int rc = libusb_bulk_transfer(handle_->get(), endpoint_, buffer_.data(), static_cast<int>(buffer_.size()),
                                        &actual, static_cast<unsigned>(timeout.count()));
    if (rc != 0) return base::Err{error_of(rc)};
    return base::ok;
  }

 private:
  std::shared_ptr<Handle> handle_;
  std::uint8_t endpoint_;
  base::Bytes buffer_;
};

// Shares the opened device with each pipe it opens, so dropping this object leaves those pipes
// working.
class LibusbHandle final : public bus::DeviceHandle {
 public:
  explicit LibusbHandle(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  base::Result<base::Bytes, Error> control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                              std::uint16_t index, std::uint16_t length,
                                              milliseconds timeout) override {
    base::Bytes buffer(length);
    const int rc = libusb_control_transfer(handle_->get(), request_type, request, value, index, buffer.data(), length,
                                           static_cast<unsigned>(timeout.count()));
    // Zero or more is the number of bytes received and only a negative value is a failure, so an
    // empty answer is a success.
    if (rc < 0) return base::Err{error_of(rc)};
    buffer.resize(static_cast<std::size_t>(rc));
    return buffer;
  }

  base::Result<void, Error> control_out(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                        std::uint16_t index, base::ByteSpan data, milliseconds timeout) override {
    base::Bytes buffer(data.begin(), data.end());
    const int rc =
        libusb_control_transfer(handle_->get(), request_type, request, value, index, buffer.data(),
                                static_cast<std::uint16_t>(buffer.size()), static_cast<unsigned>(timeout.count()));
    if (rc < 0) return base::Err{error_of(rc)};
    return base::ok;
  }

  base::Result<void, Error> claim_interface(std::uint8_t number) override {
    // Set before the claim, which is when the library detaches a kernel driver from the interface.
    // The result is ignored because some platforms do not support this; the claim below decides.
    libusb_set_auto_detach_kernel_driver(handle_->get(), 1);
    if (const int rc = libusb_claim_interface(handle_->get(), number); rc != 0) return base::Err{error_of(rc)};
    // Recorded only after success, so the destructor releases just the interfaces that are really
    // held.
    handle_->claimed(number);
    return base::ok;
  }

  // Flattens the library's tree into one entry per alternate setting: an interface with two
  // settings gives two models with the same number.
  base::Result<std::vector<endpoints::InterfaceModel>, Error> active_configuration() override {
    libusb_config_descriptor* config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_->get()), &config); rc != 0)
      return base::Err{error_of(rc)};
    std::vector<endpoints::InterfaceModel> models;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& setting = interface.altsetting[a];
        endpoints::InterfaceModel model;
        model.number = setting.bInterfaceNumber;
        model.alternate_setting = setting.bAlternateSetting;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = setting.endpoint[e];
          // The low two bits of bmAttributes hold the transfer type and the higher ones other
          // details, so 0x05 yields 1, isochronous.
          model.endpoints.push_back(
              {ep.wMaxPacketSize, ep.bEndpointAddress, static_cast<std::uint8_t>(ep.bmAttributes & 0x03)});
        }
        models.push_back(std::move(model));
      }
    }
    // The models hold copies of the values, so nothing points into the descriptor once it is
    // freed.
    libusb_free_config_descriptor(config);
    return models;
  }

  // Asks the device itself with a one-byte read, limited to 1,000 ms.
  base::Result<std::uint8_t, Error> alternate_setting(std::uint8_t interface) override {
    std::uint8_t setting = 0;
    const int rc =
        libusb_control_transfer(handle_->get(), kStandardInterfaceIn, kGetInterface, 0, interface, &setting, 1, 1000);
    if (rc < 0) return base::Err{error_of(rc)};
    // An empty answer would leave setting at its initial 0, which could not be told from a real
    // setting 0.
    if (rc != 1) return base::Err{Error{Error::Kind::Other, "the device did not name its alternate setting"}};
    return setting;
  }

  // The library requires the interface to be claimed on this handle first.
  base::Result<void, Error> set_alternate_setting(std::uint8_t interface, std::uint8_t setting) override {
    if (const int rc = libusb_set_interface_alt_setting(handle_->get(), interface, setting); rc != 0)
      return base::Err{error_of(rc)};
    return base::ok;
  }

  // Only builds the object. The address is not checked and nothing is sent, so a wrong endpoint
  // shows up at the first submit.
  base::Result<std::unique_ptr<bus::InPipe>, Error> open_in(std::uint8_t address) override {
    return std::unique_ptr<bus::InPipe>(std::make_unique<LibusbIn>(handle_, address));
  }
  base::Result<std::unique_ptr<bus::OutPipe>, Error> open_out(std::uint8_t address) override {
    return std::unique_ptr<bus::OutPipe>(std::make_unique<LibusbOut>(handle_, address));
  }

 private:
  std::shared_ptr<Handle> handle_;
};

std::optional<std::string> read_attribute(const std::string& folder, const char* name) {
  std::ifstream in(folder + "/" + name);
  if (!in) return std::nullopt;
  std::string value;
  std::getline(in, value);
  // An empty file sets both the fail and end-of-file flags and counts as an empty string; a
  // failure without end of file gives none.
  if (!in && !in.eof()) return std::nullopt;
  return value;
}

// "/sys/bus/usb/devices/1-2.1" for bus 1, ports [2, 1].
std::string sysfs_folder(int bus, const std::vector<std::uint8_t>& ports) {
  // A root hub has no port chain, and sysfs names it after its bus, as in "usb1".
  if (ports.empty()) return fmt::format("/sys/bus/usb/devices/usb{}", bus);
  std::string name = fmt::format("/sys/bus/usb/devices/{}-", bus);
  // The first port follows the dash directly and later ones get a dot: ports [2, 1] on bus 1
  // append "2", then ".1".
  for (std::size_t i = 0; i < ports.size(); ++i) name += fmt::format("{}{}", i ? "." : "", ports[i]);
  return name;
}

std::vector<devices::InterfaceClass> interface_classes(libusb_device* device) {
  std::vector<devices::InterfaceClass> out;
  libusb_config_descriptor* config = nullptr;
  // A device that is not configured has no active configuration, so the first one it describes is
  // used instead. If neither can be read, the list stays empty.
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0)
    return out;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const auto& s = interface.altsetting[a];
      // Added once per alternate setting, so equal entries may repeat; classify only searches for
      // a match and is not affected.
      out.push_back({s.bInterfaceClass, s.bInterfaceSubClass, s.bInterfaceProtocol});
    }
  }
  libusb_free_config_descriptor(config);
  return out;
}

class LibusbBus final : public bus::Bus {
 public:
  base::Result<std::vector<bus::DeviceInfo>, std::string> list() override {
    auto context = started();
    if (!context.ok()) return base::Err{std::move(context).error()};
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list((*context)->get(), &devices);
    if (count < 0) return base::Err{std::string(libusb_strerror(static_cast<int>(count)))};
    std::vector<bus::DeviceInfo> out;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* device = devices[i];
      libusb_device_descriptor descriptor{};
      // A device whose descriptor cannot be read is left out, and the rest of the list still goes
      // through.
      if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
      bus::DeviceInfo info;
      info.vendor_id = descriptor.idVendor;
      info.product_id = descriptor.idProduct;
      const int bus_number = libusb_get_bus_number(device);
      info.bus_id = fmt::format("{}", bus_number);
      // USB allows at most seven ports in a chain, so eight entries are enough.
      std::uint8_t ports[8];
      const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
      // Zero or a negative result leaves the chain empty, which makes listing_identity fall back
      // to the device id.
      if (depth > 0) info.port_chain.assign(ports, ports + depth);
      info.device_id = fmt::format("{}.{}", bus_number, libusb_get_device_address(device));
      // The texts come from sysfs, so listing does not have to open the device to read them.
      const std::string folder = sysfs_folder(bus_number, info.port_chain);
      info.manufacturer = read_attribute(folder, "manufacturer");
      info.product = read_attribute(folder, "product");
      info.serial = read_attribute(folder, "serial");
      info.interfaces = interface_classes(device);
      info.native = std::make_shared<NativeUsb>(*context, device);
      out.push_back(std::move(info));
    }
    // The 1 also drops the list's reference to every device; those in out survive through the
    // reference NativeUsb took.
    libusb_free_device_list(devices, 1);
    return out;
  }

  base::Result<std::shared_ptr<bus::DeviceHandle>, Error> open(const bus::DeviceInfo& device) override {
    // Gives null both for a device without a native record and for one listed by another kind of
    // bus, so either ends in an error.
    const auto* native = dynamic_cast<const NativeUsb*>(device.native.get());
    if (!native) return base::Err{Error{Error::Kind::Other, "not a device of this bus"}};
    libusb_device_handle* handle = nullptr;
    if (const int rc = libusb_open(native->device(), &handle); rc != 0) return base::Err{error_of(rc)};
    // Takes the context from the listing, so the handle stays on the context its device belongs to
    // even after the bus is gone.
    return std::shared_ptr<bus::DeviceHandle>(
        std::make_shared<LibusbHandle>(std::make_shared<Handle>(native->context(), handle)));
  }

 private:
  // Starts the library on first use. The lock keeps two simultaneous first calls from creating two
  // contexts. A failed start leaves context_ empty, so the next call tries again.
  base::Result<std::shared_ptr<Context>, std::string> started() {
    std::lock_guard lock(lock_);
    if (context_) return context_;
    libusb_context* ctx = nullptr;
    if (const int rc = libusb_init(&ctx); rc != 0)
      return base::Err{fmt::format("cannot start libusb: {}", libusb_strerror(rc))};
    // Silences the library's own output; failures reach the caller as error values.
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    context_ = std::make_shared<Context>(ctx);
    return context_;
  }

  std::mutex lock_;
  std::shared_ptr<Context> context_;  // guarded by lock_
};

}  // namespace

// Does not touch libusb yet, so a library that cannot start is reported by list and not here.
std::shared_ptr<bus::Bus> system_bus() { return std::make_shared<LibusbBus>(); }

}  // namespace usb_host::libusb
