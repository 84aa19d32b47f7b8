#pragma once
// The parts of the control loop that publishing works on, owned in one place
// with every clock in the test's hands: a real keyring in memory behind a
// real HostSecurity (its gate on `gate_now`), the books, the device list, a
// session record on `monotonic` and a fixed wall time, and a sink that keeps
// every update.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_app/publish.hpp"

namespace host_app::testing {

struct PublishLoop {
  // Unix seconds of the session record's wall clock.
  static constexpr std::uint64_t kWallSeconds = 1'700'000'000;

  PublishLoop();

  void publish();
  // Pairs the device in the keyring with its last use at `paired_at`.
  void pair(const transport::secure::keys::PublicKey& key, std::string name, std::uint64_t paired_at);
  // The snapshots handed on, oldest first.
  std::vector<app::Snapshot> snapshots() const;

  std::chrono::steady_clock::time_point gate_now{std::chrono::seconds(1000)};
  session::Instant monotonic{std::chrono::seconds(2000)};
  std::shared_ptr<host_core::pairing::HostSecurity> security;
  std::optional<app::PairingView> pairing;
  session::Session session;
  orientation::ConnectionWatch connection_watch;
  orientation::SharedBook book{orientation::OrientationBook{}};
  profiles::ProfileBook profiles;
  devices::DeviceList devices;
  std::optional<transport::secure::keys::PublicKey> device_key;
  std::vector<app::Other> others;
  app::EngineState engine = app::engine::Ready{};
  std::optional<std::vector<protocol::Codec>> encoders;
  std::optional<network::ConnectedNetwork> network;
  bool input_allowed = true;
  std::uint64_t max_devices = 2;
  app::Snapshot last_snapshot;
  std::vector<app::Update> updates;
  app::Sink sink;

 private:
  std::uint64_t device_ids_ = 0;
};

}  // namespace host_app::testing
