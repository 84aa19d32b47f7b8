/*
 * Turns one loop that follows device events, takes connect requests and dials the app. A turn
 * opens or reads the Listen connection, then empties the request queue, then dials the devices
 * that are due, and publishes the device list at most once, at its end. These steps share
 * `devices_`: events add and remove entries, a request opens a connect window on an entry, and
 * dialling closes that window with a stream or a note. Requests cross threads through a locked
 * queue, which closes when the Watch is destroyed. UsbmuxWatcher puts the loop on its thread and
 * joins it on destruction.
 */
#include "usbmux/watcher.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/thread.hpp"

namespace usbmux::watcher {

namespace {

std::string name_of(const codec::Attached& a) { return fmt::format("usbmux {}", a.udid); }
// take_requests compares this text with the requested id, so the format published in the list and
// the one matched there must stay the same.
std::string id_of(const codec::Attached& a) { return fmt::format("usbmux:{}", a.udid); }

// The three kinds that mean no data came this time and the connection still stands. A POSIX socket
// read time-out is reported as WouldBlock, and a signal can cut a read short as Interrupted.
bool is_time_out(const base::IoError& e) {
  return e.kind == base::IoKind::WouldBlock || e.kind == base::IoKind::TimedOut ||
         e.kind == base::IoKind::Interrupted;
}

// Sleeps up to `total`, in slices short enough to notice a stop.
void nap(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  // A nap of 120 ms would sleep 50, 50 and 20 ms, so a stop is noticed after about one slice. It
  // runs on the real clock, not on `now_`, so a hand-driven clock cannot hang it.
  constexpr std::chrono::milliseconds kSlice{50};
  const auto until = Clock::now() + total;
  while (!stop.load()) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kSlice));
  }
}

}  // namespace

std::string label(std::optional<std::uint16_t> product_id) {
  // An empty optional compares unequal to a number, so a missing product id falls through to the
  // last line.
  if (product_id == 4776) return "iPhone";
  if (product_id == 4779) return "iPad";
  return "iPad or iPhone";
}

UsbmuxDevice Device::listing() const {
  return UsbmuxDevice{id_of(attached), label(attached.product_id), name_of(attached), note};
}

namespace detail {

bool RequestChannel::send(std::string id) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that close_receiver takes, so no id can enter the queue after it
  // was closed and cleared.
  if (!receiver_alive_) return false;
  queue_.push_back(std::move(id));
  return true;
}

std::vector<std::string> RequestChannel::take_all() {
  // The whole queue is swapped out under the lock. The caller then works through the ids, and
  // calls back, without blocking senders.
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

void RequestChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_alive_ = false;
  queue_.clear();
}

}  // namespace detail

bool ConnectRequester::request(std::string_view id) const { return channel_->send(std::string(id)); }

Watch::Watch(UsbmuxConfig config, std::shared_ptr<detail::RequestChannel> requests, OnStream on_stream,
             OnDevices on_devices, OnText on_text, Now now)
    : config_(std::move(config)),
      requests_(std::move(requests)),
      on_stream_(std::move(on_stream)),
      on_devices_(std::move(on_devices)),
      on_text_(std::move(on_text)),
      now_(std::move(now)),
      next_listen_(now_()) {}

// From here on ConnectRequester::request returns false, even for copies that outlive the watcher.
Watch::~Watch() { requests_->close_receiver(); }

void Watch::run(const std::atomic<bool>& stop) {
  while (!stop.load()) turn(stop);
}

void Watch::turn(const std::atomic<bool>& stop) {
  bool changed = false;
  if (!listen_) {
    // The constructor sets `next_listen_` to the current instant, so the first turn tries at once.
    if (now_() >= next_listen_) open_listen();
    // Without a Listen connection there is no blocking read to pace the loop, so this nap does it.
    if (!listen_) nap(kIdleTurn, stop);
  }
  if (listen_) changed |= read_listen();
  // Requests come after events, so a device attached in this turn can already be asked for, and
  // before the dials, so a new request gets its first attempt in the same turn.
  changed |= take_requests();
  changed |= try_connects();
  if (changed) publish();
}

void Watch::open_listen() {
  auto attempt = [&]() -> base::Result<socket::Socket, std::string> {
    auto sock = config_.service.connect(config_.service_timeout);
    if (!sock.ok()) {
      return base::Err{fmt::format("cannot reach Apple's usbmux service at {}: {}", config_.service.text(),
                                   sock.error().text)};
    }
    auto did_not_answer = [](std::string_view why) {
      return base::Err{fmt::format("the usbmux service did not answer: {}", why)};
    };
    // These longer time-outs cover the set-up exchange. Without them a silent service would hold
    // the thread, and a drop that waits to join it.
    if (auto r = sock->set_read_timeout(config_.service_timeout); !r.ok()) return did_not_answer(r.error().text);
    if (auto r = sock->set_write_timeout(config_.service_timeout); !r.ok()) return did_not_answer(r.error().text);
    if (auto r = codec::write_request(*sock, codec::Request::Listen{}, kListenTag); !r.ok()) {
      return did_not_answer(r.error().text);
    }
    auto reply = codec::read_reply(*sock);
    if (!reply.ok()) return did_not_answer(reply.error().text());
    if (reply->reply != codec::Reply(codec::Reply::Result{0})) {
      return base::Err{fmt::format("the usbmux service refused to list devices ({})", debug_text(reply->reply))};
    }
    // From now on a read blocks for at most one idle turn, so requests and the stop flag are still
    // looked at while no events arrive.
    if (auto r = sock->set_read_timeout(kIdleTurn); !r.ok()) return base::Err{r.error().text};
    return std::move(sock).value();
  };
  auto opened = attempt();
  if (opened.ok()) {
    text(fmt::format("usbmux: watching {} for iPads and iPhones on the cable", config_.service.text()));
    // Forgetting the last failure after a success lets the same failure be reported again if it
    // returns later.
    last_failure_.reset();
    // The buffer starts empty: events that follow the answer are still in the socket and are
    // picked up by read_listen.
    listen_.emplace(Listen{std::move(opened).value(), {}});
  } else if (last_failure_ != opened.error()) {
    // Reached when the text differs from the last one reported. An empty `last_failure_` differs
    // from any text, so the first failure is told.
    text(fmt::format("usbmux: no iPad or iPhone cable for now: {}; trying again every {} s", opened.error(),
                     kListenRetry.count()));
    last_failure_ = std::move(opened).error();
  }
  // The failed socket, if any, is closed by now.
  next_listen_ = now_() + kListenRetry;
}

bool Watch::read_listen() {
  std::optional<std::string> failure;
  std::uint8_t chunk[kReadChunk];
  // One read per turn, of at most 4096 bytes. A longer message builds up in the buffer over
  // several turns.
  auto n = listen_->socket.read(chunk);
  if (!n.ok()) {
    if (!is_time_out(n.error())) failure = fmt::format("the usbmux connection failed: {}", n.error().text);
  } else if (*n == 0) {
    failure = "the usbmux service closed the connection";
  } else {
    listen_->buffer.insert(listen_->buffer.end(), chunk, chunk + *n);
  }

  // Messages are parsed from the front of the one buffer; what is left is the
  // start of a message still arriving.
  std::vector<codec::Reply> replies;
  auto& buffer = listen_->buffer;
  // With messages of 200 and 250 bytes in a buffer of 500, `used` ends at 450 and the 50 bytes
  // left wait for the next read.
  std::size_t used = 0;
  for (;;) {
    auto m = codec::parse_message(base::ByteSpan(buffer).subspan(used));
    if (!m.ok()) {
      // A read failure found above keeps its text; a parse error is reported when the read itself
      // gave none.
      if (!failure) failure = m.error().text();
      break;
    }
    if (!m->has_value()) break;
    used += (*m)->length;
    replies.push_back(std::move((*m)->reply));
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));

  bool changed = false;
  // Complete messages are handled even when the connection has just failed, so their status lines
  // appear before the failure line.
  for (const auto& reply : replies) changed |= event(reply);

  if (failure) {
    text(fmt::format("usbmux: {}; watching again in {} s", *failure, kListenRetry.count()));
    listen_->socket.shutdown();
    listen_.reset();
    next_listen_ = now_() + kListenRetry;
    // Pending connect requests die with their devices.
    if (!devices_.empty()) changed = true;
    // Detach events can no longer arrive, so keeping the devices would leave stale entries in the
    // list.
    devices_.clear();
  }
  return changed;
}

bool Watch::event(const codec::Reply& reply) {
  if (const auto* list = reply.get<codec::Reply::DeviceList>()) {
    bool changed = false;
    for (const auto& a : list->devices) changed |= attach(a);
    return changed;
  }
  if (const auto* a = reply.get<codec::Attached>()) return attach(*a);
  if (const auto* d = reply.get<codec::Reply::Detached>()) {
    auto it = devices_.find(d->device_id);
    // Ids that attach ignored, such as those of network devices, end here without a line or a new
    // list.
    if (it == devices_.end()) return false;
    // Built before the erase, which destroys the record it reads from.
    std::string name = name_of(it->second.attached);
    devices_.erase(it);
    text(fmt::format("usbmux: {} detached", name));
    return true;
  }
  return false;
}

bool Watch::attach(const codec::Attached& a) {
  // A device the service reaches over the network is not on the cable.
  if (a.connection != "USB") return false;
  text(fmt::format("usbmux: {} attached ({})", name_of(a), label(a.product_id)));
  // An attach for an id already known replaces the whole record, so its note and any connect
  // window start afresh.
  devices_.insert_or_assign(a.device_id, Device{a, std::nullopt, std::nullopt, now_(), false});
  return true;
}

bool Watch::take_requests() {
  bool changed = false;
  for (auto& id : requests_->take_all()) {
    const auto now = now_();
    Device* found = nullptr;
    // The map is keyed by the service's device id while a request carries the udid text, hence the
    // search.
    for (auto& [device_id, device] : devices_) {
      if (id_of(device.attached) == id) {
        found = &device;
        break;
      }
    }
    if (found == nullptr) {
      text(fmt::format("usbmux: {} is not on the cable; nothing to connect", id));
      continue;
    }
    if (found->note) changed = true;
    found->note.reset();
    // A request for a device already being connected restarts its window and makes the next
    // attempt due now.
    found->connect_until = now + config_.connect_window;
    found->next_attempt = now;
    found->told_waiting = false;
  }
  return changed;
}

bool Watch::try_connects() {
  // Which devices are due is settled once, before any dial, because a dial can block for several
  // time-outs.
  const auto now = now_();
  std::vector<std::uint32_t> due;
  for (const auto& [id, device] : devices_) {
    if (device.connect_until && device.next_attempt <= now) due.push_back(id);
  }
  bool changed = false;
  for (std::uint32_t id : due) {
    auto it = devices_.find(id);
    if (it == devices_.end()) continue;
    Device& device = it->second;
    const std::string name = name_of(device.attached);
    Attempt outcome = connect(device);
    // Read again after the dial, so that the time it took counts against the window.
    const auto after = now_();
    if (auto* stream = std::get_if<transport::stream::BoxedStream>(&outcome)) {
      // Ending the window stops further dials. The list is not marked as changed, because
      // take_requests has already cleared the note.
      device.connect_until.reset();
      text(fmt::format("usbmux: {}: connected to the app", name));
      if (!on_stream_(name, std::move(*stream))) {
        text("usbmux: nobody takes streams any more; the stream is closed");
      }
    } else if (auto* error = std::get_if<std::string>(&outcome)) {
      text(fmt::format("usbmux: {}: cannot connect: {}", name, *error));
      // Any failure other than nothing listening ends the request at once, whatever is left of the
      // window.
      device.connect_until.reset();
      device.note = std::move(*error);
      changed = true;
    } else {
      if (!device.told_waiting) {
        text(fmt::format(
            "usbmux: {}: nothing listens on port {} yet (the app is not open in front); trying again for {} s",
            name, config_.device_port,
            std::chrono::duration_cast<std::chrono::seconds>(config_.connect_window).count()));
        device.told_waiting = true;
      }
      // With a window of 300 ms and a pause of 50 ms, an attempt ending at 280 ms is followed by
      // one at 330 ms, and that one gives up. The last attempt may therefore start after the
      // window has ended.
      if (after < *device.connect_until) {
        device.next_attempt = after + config_.connect_retry;
      } else {
        text(fmt::format("usbmux: {}: {}", name, kAppNotOpen));
        device.connect_until.reset();
        device.note = kAppNotOpen;
        changed = true;
      }
    }
  }
  return changed;
}

Watch::Attempt Watch::connect(const Device& device) {
  auto sock = config_.service.connect(config_.service_timeout);
  // A returned text is final for the request, whereas NothingListens lets try_connects try again.
  if (!sock.ok()) return sock.error().text;
  if (auto r = sock->set_read_timeout(config_.service_timeout); !r.ok()) return r.error().text;
  if (auto r = sock->set_write_timeout(config_.service_timeout); !r.ok()) return r.error().text;
  codec::Request request = codec::Request::Connect{device.attached.device_id, config_.device_port};
  if (auto r = codec::write_request(*sock, request, kConnectTag); !r.ok()) return r.error().text;
  auto reply = codec::read_reply(*sock);
  if (!reply.ok()) return reply.error().text();
  const auto* result = reply->reply.get<codec::Reply::Result>();
  if (result != nullptr && result->number == 0) {
    // The service connection itself is now the byte stream to the app.
    auto stream = transport::stream::BoxedStream::create(std::move(sock).value());
    if (!stream.ok()) return stream.error().text;
    return std::move(stream).value();
  }
  if (result != nullptr && result->number == 2) return std::string("the device is no longer on the cable");
  if (result != nullptr && result->number == 3) return NothingListens{};
  return fmt::format("the usbmux service answered {}", debug_text(reply->reply));
}

void Watch::publish() {
  std::vector<UsbmuxDevice> list;
  list.reserve(devices_.size());
  // Walking the map gives the list in ascending order of device id.
  for (const auto& [id, device] : devices_) list.push_back(device.listing());
  on_devices_(list);
}

base::Result<UsbmuxWatcher, base::IoError> UsbmuxWatcher::start(UsbmuxConfig config, OnStream on_stream,
                                                                OnDevices on_devices, OnText on_text) {
  UsbmuxWatcher w;
  w.requests_ = std::make_shared<detail::RequestChannel>();
  // The flag is shared with the thread's closure, so moving the UsbmuxWatcher leaves the thread's
  // view of it intact.
  w.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto watch = std::make_unique<Watch>(std::move(config), w.requests_, std::move(on_stream),
                                       std::move(on_devices), std::move(on_text));
  try {
    w.thread_ = std::thread([watch = std::move(watch), stop = w.stop_]() mutable {
      base::set_thread_name("usbmux-watcher");
      try {
        watch->run(*stop);
      } catch (...) {
        // A callback that throws ends the watcher; nothing leaves the thread.
      }
      // Closes the request channel, so requesters learn the thread is gone.
      watch.reset();
    });
  } catch (const std::system_error& e) {
    // The closure, and the Watch inside it, are destroyed when the thread fails to start. `w` has
    // no thread to join then.
    return base::Err{base::IoError::from_errno(e.code().value())};
  }
  return w;
}

UsbmuxWatcher::~UsbmuxWatcher() {
  // A moved-from watcher has no thread and a null `stop_`, so this check must come before the flag
  // is set.
  if (!thread_.joinable()) return;
  stop_->store(true);
  thread_.join();
}

}  // namespace usbmux::watcher
