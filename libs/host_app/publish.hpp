#pragma once
// The control loop's publishing step: after each message and each timer
// pass it rebuilds the snapshot from the parts of its state, drops a pairing
// code that is no longer current, tells the orientation book when a
// connection is over, and hands the snapshot to the sink when it changed
// (and on every pass while the engine is starting).
//
// Runs on the control loop's thread only. The orientation book's lock is
// taken at most twice and only while reading it; the keyring and the host
// security are read through their own locks, never under the book's.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/network.hpp"
#include "host_app/observe.hpp"
#include "host_app/orientation.hpp"
#include "host_app/profiles.hpp"
#include "host_app/session.hpp"
#include "host_app/snapshot.hpp"
#include "host_core/pairing.hpp"
#include "protocol/protocol.hpp"
#include "transport/secure/keys.hpp"

namespace host_app::app {

// One line for the application's log.
struct LogLine {
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// What the control loop hands to the service's sink, in the order it made
// them.
using Update = std::variant<Snapshot, session::Notification, LogLine>;
using Sink = std::function<void(Update)>;

// A session streaming beside the current one.
struct Other {
  std::optional<std::uint64_t> session_number;
  session::Session session;
  std::optional<observe::SessionHandle> handle;
  transport::secure::keys::PublicKey key;
};

// The parts of the control state that publishing reads or changes; the
// control loop owns them all.
struct PublishParts {
  // Changed: a code no longer current is dropped, with a pairing record
  // going idle; the watch's connection ends; the snapshot handed on.
  std::optional<PairingView>& pairing;
  session::Session& session;
  orientation::ConnectionWatch& connection_watch;
  Snapshot& last_snapshot;
  // Read.
  orientation::SharedBook& orientation;
  const profiles::ProfileBook& profiles;
  host_core::pairing::HostSecurity& security;
  const devices::DeviceList& devices;
  const std::optional<transport::secure::keys::PublicKey>& device_key;  // the current session's
  std::span<const Other> others;
  const EngineState& engine;
  const std::optional<std::vector<protocol::Codec>>& encoders;  // none until the engine reports
  const std::optional<network::ConnectedNetwork>& network;
  bool input_allowed = false;
  std::uint64_t max_devices = 1;
  const Sink& sink;
};

void publish(const PublishParts& parts);

}  // namespace host_app::app
