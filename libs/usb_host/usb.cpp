/*
 * Polls the USB bus from one watcher thread, asks phones to switch to accessory mode, opens
 * accessories and gives each opened one a link thread of its own. A pass takes in the reports of
 * ended links, lists the bus, filters the devices through the selector, lets the watch state plan
 * the actions, carries them out and then reports what changed. The loop's tables belong to the
 * watcher thread, so they have no lock. Link threads share with it the observer and the stop flag,
 * and tell it of their end through a channel and a done flag. A stop sets the flag, after which
 * the watcher joins its links and is then joined itself.
 */
#include "usb_host/usb.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>

#include "base/gcc_false_positive.hpp"
#include "base/thread.hpp"
#include "usb_host/libusb.hpp"

namespace usb_host::usb {
namespace {

using devices::DeviceKind;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kVendorIn = 0xC0;   // IN, vendor, device
constexpr std::uint8_t kVendorOut = 0x40;  // OUT, vendor, device
constexpr std::uint8_t kAccessoryInterface = 0;
// How long a phone's serial is kept for its port after the phone was last listed, so that an
// accessory appearing there can take it over.
constexpr std::chrono::seconds kPhoneSerialMemory{15};

// Only a vanished device becomes NotConnected. A timeout would land in Other here, which is why
// UsbOut::transfer sorts timeouts out before calling this.
base::IoError transfer_failed(const bus::Error& e) {
  const auto kind = e.kind == bus::Error::Kind::NoDevice ? base::IoKind::NotConnected : base::IoKind::Other;
  return base::IoError(kind, fmt::format("USB transfer failed: {}", e.text));
}

// The serial as log lines show it; the listing keeps the device's own.
std::string shown_serial(const Listed& d) { return d.serial ? devices::descriptor_text(*d.serial) : "none readable"; }

// A log sink that throws loses its line; nothing leaves the thread.
void say(const Observer& observer, const std::string& line) {
  if (!observer.on_text) return;
  try {
    observer.on_text(line);
  } catch (...) {
  }
}

// What a callback threw, for the line that says why a thread stopped.
std::string what_was_thrown(std::exception_ptr thrown) {
  // Rethrowing is the way to learn the type of a stored exception. One that does not derive from
  // std::exception carries no readable text and falls through to the fixed phrase.
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an unknown error";
}

// Waits one interval in slices, ending early at a stop.
void pause(milliseconds interval, const std::atomic<bool>& stop) {
  // A fixed deadline keeps the slices from adding up their oversleep. With 1000 ms and slices of
  // 50 ms the flag is read about twenty times, so a stop is noticed within about one slice. A zero
  // or negative interval returns without sleeping.
  const auto until = Clock::now() + interval;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kStopSlice));
  }
}

}  // namespace

base::Result<base::Bytes, std::string> UsbControl::vendor_in(std::uint8_t request, std::uint16_t value,
                                                             std::uint16_t index, std::uint16_t length) {
  auto got = handle_->control_in(kVendorIn, request, value, index, length, kControlTimeout);
  // Only the text of a bus error goes on; its kind is lost here, so the handshake code cannot tell
  // a timeout from a vanished device except by reading the words.
  if (!got.ok()) return base::Err{std::move(got).error().text};
  return std::move(got).value();
}

base::Result<void, std::string> UsbControl::vendor_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                                       base::ByteSpan data) {
  auto sent = handle_->control_out(kVendorOut, request, value, index, data, kControlTimeout);
  if (!sent.ok()) return base::Err{std::move(sent).error().text};
  return base::ok;
}

std::string DriverState::text() const {
  switch (kind) {
    case Kind::Usable: return "a usable driver";
    case Kind::NotYet: return "no driver yet";
    case Kind::Hiding: return fmt::format("the driver {}, which hides its interfaces", driver);
  }
  return "a usable driver";
}

// Builds the entry from the bus's description. The driver state and the instance keep their
// defaults, so an entry made here counts as having a usable driver.
Listed Listed::create(bus::DeviceInfo info) {
  Listed listed;
  auto identity =
      devices::listing_identity(info.vendor_id, info.product_id, info.bus_id, info.port_chain, info.device_id);
  listed.identity = std::move(identity.identity);
  listed.location = std::move(identity.location);
  listed.label = devices::device_label(info.manufacturer, info.product);
  listed.text = fmt::format("usb {} ({:04x}:{:04x}, bus {} port {})", listed.label, info.vendor_id, info.product_id,
                            info.bus_id, devices::port_list(info.port_chain));
  if (info.serial) {
    // A device without a serial keeps none, while a serial of nothing but blanks becomes a
    // present, empty string.
    const auto trimmed = devices::trim(*info.serial);
    listed.serial = std::string(trimmed);
  }
  listed.kind = devices::classify(info.vendor_id, info.product_id, info.interfaces);
  // The move comes last because the identity, label, text, serial and kind above are all read from
  // info.
  listed.info = std::move(info);
  return listed;
}

// What detail holds depends on the kind: the opening sentence for NoWinUsbDriver, a bare driver
// name for HiddenByDriver, the bus's words for InUse and the whole message for Failed. "the device
// has no driver yet", for example, is followed by ". Windows has no WinUSB driver for the
// accessory interface".
std::string OpenError::text() const {
  switch (kind) {
    case Kind::NoWinUsbDriver:
      return fmt::format(
          "{}. Windows has {} for the accessory interface (the installer adds the driver package "
          "aoa-winusb.inf; the app's Repair adds it again)",
          detail, kNoWinUsbDriverPhrase);
    case Kind::HiddenByDriver:
      return fmt::format(
          "{}: the device has the driver {} (a vendor's composite driver), which hides every interface; the "
          "one-time cable setup gives this device Microsoft's composite driver",
          kHiddenByDriverPhrase, detail);
    case Kind::InUse: return fmt::format("{} ({})", kInUsePhrase, detail);
    case Kind::NoBulkPair: return "interface 0 has no pair of bulk endpoints";
    case Kind::Failed: return detail;
  }
  return detail;
}

// InUse, NoBulkPair and Failed share class 2, so going from one of these to another changes the
// text but not the class given to the watch state.
int OpenError::failure_class() const {
  switch (kind) {
    case Kind::NoWinUsbDriver: return 0;
    case Kind::HiddenByDriver: return 1;
    default: return 2;
  }
}

UsbConfig UsbConfig::create(std::uint64_t host_id) {
  // The values are matched to the fields by position, so a reordering of UsbConfig has to be
  // followed here.
  return UsbConfig{aoa::AccessoryStrings::sidewell(host_id), select::All{}, milliseconds(1000), false};
}

// The watch state has already decided how loud a failure is; this only words it. Attempt 3 after
// 2500 ms reads "(attempt 3, 2.5 s after it appeared)", and Quiet gives no line, which callers
// take as nothing to log.
std::optional<std::string> failure_line(const watch::FailureReport& report, std::string_view action,
                                        std::string_view reason) {
  using Kind = watch::FailureReport::Kind;
  switch (report.kind) {
    case Kind::First: return fmt::format("cannot {}: {}", action, reason);
    case Kind::StillInstalling: {
      const double seconds = std::chrono::duration<double>(report.elapsed).count();
      return fmt::format(
          "cannot {} yet: Windows is still installing its driver (attempt {}, {:.1f} s after it appeared): {}", action,
          report.attempt, seconds, reason);
    }
    case Kind::Repeated:
      return fmt::format("still cannot {} ({} more attempts failed the same way): {}", action, report.count, reason);
    case Kind::Quiet: return std::nullopt;
  }
  return std::nullopt;
}

std::uint32_t in_transfer_size(unsigned max_packet_size) {
  const std::uint64_t packet = std::max(1u, max_packet_size);
  // Rounds up to whole packets, since a bulk IN buffer that ends inside a packet can overflow. 512
  // gives (16384 + 511) / 512 = 32 packets, 16384 bytes; 1000 gives 17 packets, 17000 bytes. The
  // 64-bit arithmetic keeps the sum from wrapping for a huge packet size.
  const std::uint64_t size = (kMinInTransfer + packet - 1) / packet * packet;
  return static_cast<std::uint32_t>(size);
}

// Submits fresh full-size buffers until four are pending. A refusal stops the loop but leaves the
// transfers already queued in place, so an error here does not mean that the queue is empty.
base::Result<void, base::IoError> UsbIn::fill() {
  while (endpoint_->pending() < kInQueueDepth) {
    auto submitted = endpoint_->submit(base::Bytes(transfer_size_));
    if (!submitted.ok()) return base::Err{transfer_failed(submitted.error())};
  }
  return base::ok;
}

base::Result<std::optional<base::Bytes>, base::IoError> UsbIn::next_transfer(milliseconds timeout) {
  // A failed refill counts only when nothing is pending. Transfers still in the queue may hold
  // data that arrived before the trouble, and these are delivered first.
  if (auto filled = fill(); !filled.ok() && endpoint_->pending() == 0) return base::Err{std::move(filled).error()};
  auto completed = endpoint_->wait(timeout);
  // An empty optional means that nothing completed in time. A completed transfer of zero bytes is
  // returned as a present but empty buffer, so callers can tell the two apart.
  if (!completed) return std::optional<base::Bytes>{};
  if (!completed->ok()) return base::Err{transfer_failed(completed->error())};
  base::Bytes& buffer = completed->value();
  // The buffer's size is the received length at this point, so the copy has to be taken before the
  // resize below brings the buffer back to the full transfer size.
  base::Bytes copy(buffer.begin(), buffer.end());
  // The same buffer goes straight back into the queue; a refusal shows up
  // when the next call cannot refill it.
  buffer.resize(transfer_size_);
  static_cast<void>(endpoint_->submit(std::move(buffer)));
  return std::optional<base::Bytes>(std::move(copy));
}

base::Result<void, base::IoError> UsbOut::transfer(base::ByteSpan bytes, milliseconds timeout) {
  auto sent = endpoint_->transfer(bytes, timeout);
  if (sent.ok()) return base::ok;
  const bus::Error& e = sent.error();
  // A timeout keeps a kind of its own, so the caller can tell a device that has stopped reading
  // from one that has gone.
  if (e.kind == bus::Error::Kind::TimedOut)
    return base::Err{base::IoError(base::IoKind::TimedOut, "the device did not take the data in time")};
  return base::Err{transfer_failed(e)};
}

// The steps build on one another: the interface must be claimed before its setting is changed or
// its endpoints are opened, and the endpoint addresses come from the configuration. The handle is
// a local reference that ends with the call; the result carries only the two pipes.
base::Result<AccessoryPipes, OpenError> open_accessory(bus::Bus& bus, const Listed& device) {
  using Kind = OpenError::Kind;
  switch (device.driver.kind) {
    case DriverState::Kind::NotYet: return base::Err{OpenError{Kind::NoWinUsbDriver, "the device has no driver yet"}};
    case DriverState::Kind::Hiding: return base::Err{OpenError{Kind::HiddenByDriver, device.driver.driver}};
    case DriverState::Kind::Usable: break;
  }
  auto handle = bus.open(device.info);
  if (!handle.ok())
    return base::Err{OpenError{Kind::Failed, fmt::format("cannot open the device: {}", handle.error().text)}};
  bus::DeviceHandle& h = **handle;
  if (auto claimed = h.claim_interface(kAccessoryInterface); !claimed.ok()) {
    // Busy is singled out because its text tells the user that another program holds the device.
    // Other claim errors pass on the bus's own words.
    const bool busy = claimed.error().kind == bus::Error::Kind::Busy;
    return base::Err{OpenError{busy ? Kind::InUse : Kind::Failed, std::move(claimed).error().text}};
  }
  auto config = h.active_configuration();
  if (!config.ok())
    return base::Err{OpenError{Kind::Failed, fmt::format("cannot read the configuration: {}", config.error().text)}};
  const auto pair = endpoints::find_bulk_pair(*config, kAccessoryInterface);
  if (!pair) return base::Err{OpenError{Kind::NoBulkPair, {}}};
  auto current = h.alternate_setting(pair->interface);
  // The setting is selected only if it differs or cannot be read. With the pair on setting 1 and
  // the device on 0 a request goes out; with both on 0 none does.
  if (!current.ok() || *current != pair->alternate_setting) {
    if (auto set = h.set_alternate_setting(pair->interface, pair->alternate_setting); !set.ok())
      return base::Err{
          OpenError{Kind::Failed, fmt::format("cannot select the alternate setting: {}", set.error().text)}};
  }
  auto in = h.open_in(pair->in_address);
  if (!in.ok()) return base::Err{OpenError{Kind::Failed, fmt::format("cannot open an endpoint: {}", in.error().text)}};
  auto out = h.open_out(pair->out_address);
  if (!out.ok())
    return base::Err{OpenError{Kind::Failed, fmt::format("cannot open an endpoint: {}", out.error().text)}};

  // The queue is filled before the link exists, so the device can send at once. A packet size of
  // 512 gives four transfers of 16384 bytes, 64 KiB in all.
  auto usb_in = std::make_unique<UsbIn>(std::move(*in), in_transfer_size(pair->in_max_packet));
  // A refused submission shows up as the reader's first error.
  (void)usb_in->fill();
  auto usb_out = std::make_unique<UsbOut>(std::move(*out), pair->out_max_packet);
  return AccessoryPipes{std::make_unique<bulk::BulkReader>(std::move(usb_in)),
                        std::make_unique<bulk::BulkWriter>(std::move(usb_out), bulk::kWriteTimeout)};
}

// Each way out returns the reason that the closing log line shows. The wait for a stream is cut to
// 250 ms so that the stop flag is read again even on an idle link.
std::string serve_link(transport::link::StreamLink& link, const std::string& name, const OnStream& on_stream,
                       const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    auto next = link.next_stream(kNextStreamWait);
    if (!next.ok()) return std::move(next).error().text;
    if (!next->has_value()) continue;
    // A stream that cannot be set up ends the whole link, not just that stream. So does a callback
    // that returns false.
    auto boxed = transport::stream::BoxedStream::create(std::move(**next));
    if (!boxed.ok()) return fmt::format("cannot set the stream up: {}", boxed.error().text);
    if (!on_stream(name, std::move(boxed).value())) return "the server stopped";
  }
  return "the host is stopping";
}

// The pipes move into the thread's closure. If the thread cannot be started they are destroyed
// with it, so another try needs the accessory opened anew.
base::Result<LinkThread, base::IoError> spawn_link(AccessoryPipes pipes, std::string name, LinkClosed report,
                                                   std::shared_ptr<const Observer> observer, StopFlag stop,
                                                   detail::Sender<LinkClosed> closed) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([pipes = std::move(pipes), name = std::move(name), report = std::move(report),
                        observer = std::move(observer), stop = std::move(stop), closed = std::move(closed),
                        done]() mutable {
      base::set_thread_name("usb-link");
      std::string reason;
      {
        auto link = transport::link::StreamLink::create(std::move(pipes.reader), std::move(pipes.writer), true);
        if (!link.ok()) {
          reason = fmt::format("cannot start the link: {}", link.error().text);
        } else {
          // An exception leaving a thread function ends the process, so one thrown by the stream
          // callback becomes the closing reason instead. The close below then runs in that case
          // too.
          try {
            reason = serve_link(*link, name, observer->on_stream, *stop);
          } catch (...) {
            reason = fmt::format("the stream callback failed: {}", what_was_thrown(std::current_exception()));
          }
          link->close();
        }
        // Dropping the link joins its pump; streams the server still holds
        // keep the writer (and so the device) open until they go.
      }
      say(*observer, fmt::format("usb: {}: accessory link closed ({})", name, reason));
      (void)closed.send(std::move(report));
      // Set last, after the report is sent, so that little is left to run and the watcher's join
      // is short. The release pairs with the acquire load in pass.
      done->store(true, std::memory_order_release);
    });
    return LinkThread{std::move(thread), std::move(done)};
  } catch (const std::system_error& e) {
    return base::Err{base::IoError::from_errno(e.code().value())};
  }
}

namespace {

struct PhoneSerial {
  std::string serial;
  Clock::time_point seen;
};

// The text is kept from the first sighting because the unplugged line has to name a device that is
// no longer listed. The status is the one last logged, none before the first.
struct Logged {
  std::string text;
  std::optional<watch::DeviceStatus> status;
};

// The watch loop's own tables; everything lives on the watcher thread.
class Loop {
 public:
  Loop(const UsbConfig& config, std::shared_ptr<const Observer> observer, detail::Receiver<std::string> requests,
       StopFlag stop, std::shared_ptr<bus::Bus> bus)
      : config_(config),
        observer_(std::move(observer)),
        requests_(std::move(requests)),
        stop_(std::move(stop)),
        bus_(std::move(bus)),
        state_(config.switch_on_request),
        selector_(config.selection) {
    // The loop keeps this sender and hands each link a copy, so the channel still has a sender
    // while no link is running.
    auto [sender, receiver] = detail::channel<LinkClosed>();
    closed_sender_.emplace(std::move(sender));
    closed_.emplace(std::move(receiver));
  }

  void run() {
    // A callback that throws ends the watching, as the usbmux watcher's does;
    // the open links go on until the watcher is stopped, and are joined then.
    try {
      while (!stopping()) {
        pass();
        pause(config_.poll_interval, *stop_);
      }
    } catch (...) {
      say(fmt::format("usb: watching for USB devices stopped: {}", what_was_thrown(std::current_exception())));
    }
    // The links read the same stop flag, so after a stop a join lasts as long as the link's
    // current wait or callback. Skipping this would destroy joinable threads, which ends the
    // process.
    for (LinkThread& link : links_)
      if (link.thread.joinable()) link.thread.join();
  }

 private:
  bool stopping() const { return stop_->load(std::memory_order_relaxed); }
  // The qualified name is needed: a plain say would find this member rather than the free
  // function.
  void say(const std::string& line) const { usb::say(*observer_, line); }

  void pass() {
    // Reports are taken in before the plan is made, so this pass already knows which links have
    // ended. A report with generation 1 is dropped if the table says 2 for that identity.
    for (LinkClosed& closed : closed_->drain()) {
      // A late report of an earlier link must not close the one running now.
      const auto it = open_generation_.find(closed.identity);
      if (it == open_generation_.end() || it->second != closed.generation) continue;
      open_generation_.erase(it);
      state_.closed(closed.identity);
    }
    // Only links that have set done are joined, so a running link does not hold up the pass. The
    // join has to come before the erase, as a joinable thread must not be destroyed.
    std::erase_if(links_, [](LinkThread& link) {
      if (!link.done->load(std::memory_order_acquire)) return false;
      link.thread.join();
      return true;
    });

    auto devices = bus_->list();
    // A failed listing ends the pass with the tables untouched; treating it as an empty one would
    // make every device look unplugged. Only the first failure in a row is logged, and switch
    // requests stay in the channel until a listing succeeds.
    if (!devices.ok()) {
      if (!listing_failed_) say(fmt::format("usb: cannot list the USB devices: {}", devices.error()));
      listing_failed_ = true;
      return;
    }
    listing_failed_ = false;

    std::vector<Listed> listed;
    listed.reserve(devices->size());
    for (bus::DeviceInfo& info : *devices) listed.push_back(Listed::create(std::move(info)));
    const auto now = Clock::now();

    std::vector<select::Seen> seen;
    seen.reserve(listed.size());
    for (const Listed& d : listed) seen.push_back({d.identity, d.serial, d.location, d.kind});
    // Verdicts are matched to devices by index, so seen must keep the order and length of listed.
    const auto verdicts = selector_.select(seen, now);

    std::vector<watch::Tracked> tracked;
    // Points into listed, which must not grow or be reordered from here to the end of the pass. If
    // two devices had the same identity, the first would stay in the map.
    std::map<std::string, const Listed*> by_identity;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const Listed& d = listed[i];
      if (verdicts[i] == select::Verdict::LeftAlone)
        say(fmt::format("usb: {}: left alone: not one of the --usb-device serials (its USB serial: {})", d.text,
                        shown_serial(d)));
      // Anything but Take is turned into Other, so a device that was not selected is neither
      // tracked, noted nor reported.
      const DeviceKind kind = verdicts[i] == select::Verdict::Take ? d.kind : DeviceKind::Other;
      if (kind == DeviceKind::Other) continue;
      tracked.emplace_back(d.identity, kind);
      by_identity.emplace(d.identity, &d);
      note(d, kind, now);
    }

    // Requests go in just before the plan so that they count in this pass. One sent during the
    // pause waits for up to the poll interval, 1000 ms by default.
    for (std::string& id : requests_.drain()) state_.request(std::move(id));

    for (const watch::Action& action : state_.plan(tracked, now)) {
      const auto it = by_identity.find(action.identity);
      if (it == by_identity.end()) continue;
      if (action.kind == watch::Action::Kind::Switch) {
        switch_phone(*it->second, now);
      } else {
        open(*it->second, now);
      }
      // One action can take several transfers of up to 1 s, so the flag is read after each.
      // Leaving here skips the last report.
      if (stopping()) return;
    }

    // The order matters: the status is read after the actions so that their outcome shows, and
    // departed devices are dropped before the rest is reported.
    forget_departed(by_identity, now);
    report(listed, by_identity, state_.status(tracked));
  }

  // Ties an accessory to the phone it was by their common port. The phone's entry is renewed on
  // each pass, and an accessory seen there 3 s after the phone takes the phone's serial, while one
  // seen 15 s or more after keeps its own. The choice is made once and held while the accessory
  // stays tracked, so it outlives the phone's entry.
  void note(const Listed& d, DeviceKind kind, Clock::time_point now) {
    if (kind == DeviceKind::Android && d.location && d.serial) {
      phone_serials_[*d.location] = {*d.serial, now};
    } else if (kind == DeviceKind::Accessory && !accessory_serials_.contains(d.identity)) {
      std::optional<std::string> serial = d.serial;
      if (d.location) {
        const auto phone = phone_serials_.find(*d.location);
        if (phone != phone_serials_.end() && now - phone->second.seen < kPhoneSerialMemory)
          serial = phone->second.serial;
      }
      accessory_serials_.emplace(d.identity, std::move(serial));
    }
    // An entry in status_log_ also marks the device as known, which limits this line to once per
    // stay. The empty status makes the first report log one.
    if (!status_log_.contains(d.identity)) {
      say(fmt::format("usb: {}: plugged in: {}, {}, USB serial {}{}", d.text, devices::describe(d.kind),
                      d.driver.text(), shown_serial(d),
                      d.instance ? fmt::format(", instance {}", *d.instance) : std::string()));
      status_log_.emplace(d.identity, Logged{d.text, std::nullopt});
    }
  }

  void switch_phone(const Listed& d, Clock::time_point now) {
    say(fmt::format("usb: {}: sending the switch to accessory mode", d.text));
    // The errors made and moved out are read as unset (std::string).
    SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
    auto switched = [&]() -> base::Result<std::uint16_t, SwitchError> {
      auto handle = bus_->open(d.info);
      if (!handle.ok())
        return base::Err{
            SwitchError{SwitchError::Kind::Open, {}, fmt::format("cannot open the device: {}", handle.error().text)}};
      // The control object takes the handle over and both go when the lambda returns, so this
      // reference to the phone is released before the outcome is handled.
      UsbControl control(std::move(*handle), UsbControl::Target::Device);
      auto version = aoa::switch_to_accessory(control, config_.strings);
      if (!version.ok()) return base::Err{SwitchError{SwitchError::Kind::Aoa, std::move(version).error(), {}}};
      return *version;
    }();
    SW_GCC_FALSE_POSITIVE_END
    if (switched.ok()) {
      // Success means only that the phone accepted the requests. The accessory turns up as a
      // device in a later listing and is opened from there.
      state_.clear_report(d.identity);
      say(fmt::format("usb: {}: asked to switch to accessory mode (AOA {})", d.text, *switched));
      return;
    }
    const SwitchError& e = switched.error();
    // Missing support is an answer rather than a failure, so it is recorded as such and skips the
    // paced failure reports below.
    if (e.kind == SwitchError::Kind::Aoa && e.aoa.kind == aoa::AoaError::Kind::NotSupported) {
      say(fmt::format("usb: {}: no Android Open Accessory support", d.text));
      state_.mark_unsupported(d.identity);
      return;
    }
    const auto report = state_.switch_failed(d.identity, e.kind == SwitchError::Kind::NeedsSetup, e.text(), now);
    if (auto line = failure_line(report, "switch to accessory mode", e.text()))
      say(fmt::format("usb: {}: {}", d.text, *line));
  }

  void open(const Listed& d, Clock::time_point now) {
    auto pipes = open_accessory(*bus_, d);
    if (!pipes.ok()) {
      const OpenError& e = pipes.error();
      const auto report = state_.open_failed(d.identity, e.failure_class(), e.text(), now);
      if (auto line = failure_line(report, "open the accessory", e.text()))
        say(fmt::format("usb: {}: {}", d.text, *line));
      return;
    }
    say(fmt::format("usb: {}: accessory opened", d.text));
    // The state is marked open before the thread starts and is put back with closed if it cannot
    // start.
    state_.opened(d.identity);
    const std::uint64_t generation = ++generations_;
    auto link = spawn_link(std::move(pipes).value(), d.text, LinkClosed{d.identity, generation}, observer_, stop_,
                           *closed_sender_);
    if (!link.ok()) {
      say(fmt::format("usb: {}: cannot start its thread: {}", d.text, link.error().text));
      state_.closed(d.identity);
      return;
    }
    // The link may already have ended and sent its report by now. That report is not lost, because
    // this same thread drains the channel, and only in the next pass. Storing the new number also
    // makes reports of earlier links of this identity stale.
    open_generation_[d.identity] = generation;
    links_.push_back(std::move(link).value());
  }

  void forget_departed(const std::map<std::string, const Listed*>& tracked, Clock::time_point now) {
    std::erase_if(status_log_, [&](const auto& entry) {
      if (tracked.contains(entry.first)) return false;
      say(fmt::format("usb: {}: unplugged (or gone to another mode)", entry.second.text));
      return true;
    });
    std::erase_if(accessory_serials_, [&](const auto& entry) { return !tracked.contains(entry.first); });
    // Phone serials go by age, not by presence: a phone leaves the bus when it switches, and its
    // serial is needed just then. A phone still tracked was renewed by note in this pass and has
    // age zero.
    std::erase_if(phone_serials_, [&](const auto& entry) { return now - entry.second.seen >= kPhoneSerialMemory; });
  }

  void report(const std::vector<Listed>& listed, const std::map<std::string, const Listed*>& tracked,
              const std::vector<std::pair<std::string, watch::DeviceStatus>>& statuses) {
    std::map<std::string, watch::DeviceStatus> status_of(statuses.begin(), statuses.end());
    std::vector<UsbDevice> list;
    for (const Listed& d : listed) {
      const auto status = status_of.find(d.identity);
      if (!tracked.contains(d.identity) || status == status_of.end()) continue;
      // The lookup finds an entry because note made one for each tracked device in this pass and
      // forget_departed keeps those.
      Logged& logged = status_log_.at(d.identity);
      // The reason is compared separately as well, so a change of reason alone also gets its line.
      if (!logged.status || !(*logged.status == status->second) || logged.status->reason != status->second.reason) {
        say(fmt::format("usb: {}: {}", d.text, status->second.text()));
        logged.status = status->second;
      }
      const bool accessory = d.kind == DeviceKind::Accessory;
      std::optional<std::string> serial = d.serial;
      if (accessory) {
        const auto remembered = accessory_serials_.find(d.identity);
        serial = remembered == accessory_serials_.end() ? std::nullopt : remembered->second;
      }
      list.push_back(UsbDevice{status->second, d.identity, d.label, d.text, std::move(serial), d.instance, accessory});
    }
    // The callback runs only when the list differs from the last one, order included. The first
    // pass calls it even with an empty list, because nothing has been reported yet.
    if (!last_reported_ || *last_reported_ != list) {
      last_reported_ = list;
      if (observer_->on_devices) observer_->on_devices(std::move(list));
    }
  }

  // Only a reference, so the caller's config must outlive the loop. In start_observed it lives in
  // the thread's closure, which lasts until the thread function has returned.
  const UsbConfig& config_;
  std::shared_ptr<const Observer> observer_;
  detail::Receiver<std::string> requests_;
  StopFlag stop_;
  std::shared_ptr<bus::Bus> bus_;

  watch::WatchState state_;
  select::Selector selector_;
  std::map<std::string, Logged> status_log_;
  std::map<std::string, std::optional<std::string>> accessory_serials_;
  // Keyed by location, unlike the identity tables around it, because the port is what a phone and
  // its accessory have in common.
  std::map<std::string, PhoneSerial> phone_serials_;
  std::optional<std::vector<UsbDevice>> last_reported_;
  std::vector<LinkThread> links_;
  std::optional<detail::Sender<LinkClosed>> closed_sender_;
  std::optional<detail::Receiver<LinkClosed>> closed_;
  std::map<std::string, std::uint64_t> open_generation_;  // identity -> the link running now
  std::uint64_t generations_ = 0;
  bool listing_failed_ = false;
};

}  // namespace

void watch_loop(const UsbConfig& config, std::shared_ptr<const Observer> observer,
                detail::Receiver<std::string> requests, StopFlag stop, std::shared_ptr<bus::Bus> bus) {
  Loop(config, std::move(observer), std::move(requests), std::move(stop), std::move(bus)).run();
}

base::Result<UsbWatcher, base::IoError> UsbWatcher::start_observed(UsbConfig config, OnStream on_stream,
                                                                   OnDevices on_devices, base::LogSink on_text,
                                                                   std::shared_ptr<bus::Bus> bus) {
  if (!bus) bus = libusb::system_bus();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = detail::channel<std::string>();
  try {
    // The stop flag is copied while the rest is moved: the watcher object and the thread both need
    // the flag, but the receiver, callbacks and bus belong to the thread alone.
    std::thread thread([config = std::move(config), on_stream = std::move(on_stream),
                        on_devices = std::move(on_devices), on_text = std::move(on_text),
                        receiver = std::move(receiver), stop, bus = std::move(bus)]() mutable {
      base::set_thread_name("usb-watcher");
      auto observer =
          std::make_shared<const Observer>(Observer{std::move(on_stream), std::move(on_devices), std::move(on_text)});
      watch_loop(config, std::move(observer), std::move(receiver), stop, std::move(bus));
    });
    return UsbWatcher(std::move(sender), std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return base::Err{base::IoError::from_errno(e.code().value())};
  }
}

UsbWatcher::~UsbWatcher() {
  // The defaulted move leaves the source with a null flag, which would be dereferenced below
  // without this return.
  if (!stop_) return;  // moved from
  stop_->store(true, std::memory_order_relaxed);
  // Waits for the watcher, which in turn waits for its links. The object must therefore not be
  // destroyed from a callback, since that thread would be waiting for itself.
  if (thread_.joinable()) thread_.join();
}

}  // namespace usb_host::usb
