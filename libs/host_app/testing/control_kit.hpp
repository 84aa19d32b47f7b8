#pragma once
// A control loop with real parts around it and every clock in the test's
// hands: a real keyring in memory behind a real HostSecurity (its gate on
// `gate_now`), settings in a temporary folder, the real books and stream
// policy, the control and wake channels, and a sink that keeps every update.
// Sessions are played through handles over in-memory control channels, so
// the Goodbye a session is sent can be read back from the device's end.
//
// The control loop may run on a thread of its own (run_on_thread); the sink
// and the clocks are safe to use from there while the test reads them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_app/control.hpp"
#include "host_app/testing/files.hpp"
#include "transport/control.hpp"
#include "transport/tcp.hpp"
#include "transport/testing/memory.hpp"

namespace host_app::testing {

// One session as the server would report it, with the device's end of its
// control channel.
struct PlayedSession {
  observe::SessionHandle handle;
  std::shared_ptr<transport::testing::MemoryControl> device;

  // Whether the device has been sent a Goodbye (taken from its inbox).
  bool goodbye_sent() const;
  bool stop_set() const { return handle.session_stop->load(); }
};

// A device at the other end of a loopback TCP connection, and the host's
// control channel to it. A stalled one has stopped reading and the host's
// send buffer is full, so a send waits `write_timeout` (none: until `device`
// is closed); otherwise every send goes out at once.
struct TcpDevice {
  transport::tcp::TcpStream device;
  std::shared_ptr<transport::control::TcpControl> control;
};
std::optional<TcpDevice> tcp_device(bool stalled, std::optional<std::chrono::microseconds> write_timeout =
                                                      transport::tcp::kWriteTimeout);

class ControlKit {
 public:
  static constexpr std::uint64_t kWallSeconds = 1'700'000'000;
  static constexpr std::uint64_t kHostId = 0x5157;

  // `adjust` may change the configuration before the loop is built.
  explicit ControlKit(std::function<void(app::HostAppConfig&)> adjust = {});
  ~ControlKit();

  app::Control& control() { return *control_; }
  // Handles the message, then runs tick, as the loop does; returns once the
  // Goodbyes they sent went out.
  void handle(app::Message message);
  // Handles every message waiting on the channel, each followed by a tick.
  void drain();
  // Waits up to `timeout` for one message from the loop's own senders
  // (invite answers, pairing events), handles it and ticks; false when none
  // came.
  bool handle_next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Moves both clocks on and ticks (its Goodbyes gone out, as handle).
  void advance(std::chrono::milliseconds by);

  // Pairs the device in the keyring (its last use now).
  void pair(const transport::secure::keys::PublicKey& key, std::string name);
  // A session of `key` with the next session number.
  PlayedSession session_of(const transport::secure::keys::PublicKey& key, std::string name,
                           std::uint64_t device_id = 0);

  // Runs the loop on a thread; join() waits for it to return. The kit's
  // receiver and the given threads are handed over.
  void run_on_thread(std::vector<std::thread> threads = {});
  void join();
  app::MessageSender& sender() { return *sender_; }
  // Drops the kit's sender and its pairing observer's, the last ones.
  void drop_sender();

  // What the sink was handed, in order.
  std::vector<app::Update> updates() const;
  std::vector<std::string> logs() const;
  std::vector<session::Notification> notifications() const;
  std::vector<app::Snapshot> snapshots() const;
  void clear_updates();
  // Until the sink has been handed something `done` accepts (checked on
  // every update); false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<app::Update>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Makes the sink throw for every update `fails` picks.
  void fail_sink(std::function<bool(const app::Update&)> fails);

  // Reads of the monotonic clock: once a turn while the loop idles.
  std::uint64_t clock_reads() const { return clock_reads_.load(); }
  // Until the clock has been read `count` times in all; false after
  // `timeout`.
  bool wait_for_clock_reads(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  TempFolder folder;
  std::filesystem::path settings_path;
  std::atomic<std::int64_t> monotonic_ms{1'000'000};
  std::atomic<std::int64_t> wall_ms{static_cast<std::int64_t>(kWallSeconds) * 1000};
  std::atomic<std::int64_t> gate_ms{5'000'000};
  std::shared_ptr<host_core::pairing::HostSecurity> security;
  std::shared_ptr<orientation::SharedBook> book;
  std::shared_ptr<streams::AppStreams> streams;
  std::shared_ptr<host_core::input::InputPolicy> input;
  std::shared_ptr<std::atomic<bool>> retry_now = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<base::Receiver<std::monostate>> wake;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<app::Update> updates_;                  // guarded by mutex_
  std::function<bool(const app::Update&)> fails_;     // guarded by mutex_
  std::atomic<std::uint64_t> clock_reads_{0};
  std::uint64_t device_ids_ = 0;

  std::optional<app::MessageSender> sender_;
  std::optional<app::MessageReceiver> receiver_;
  std::unique_ptr<app::Control> control_;
  std::thread loop_;
};

}  // namespace host_app::testing
