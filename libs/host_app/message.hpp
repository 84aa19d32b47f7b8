#pragma once
// The control channel's one message type: every change of the application
// service's state reaches the control loop as one Message, posted by the
// desktop's calls, the engine runner, the device search and cable watchers,
// the pairing observer, the invite threads and the session observers.
//
// The channel is unbounded with many senders and one receiver; a post never
// blocks, and a post that fails because the loop has ended is dropped
// without a word. EventsToControl is the session observers' way in: one
// value shared by every session thread, its mutex keeping each session's
// reports in the order they were made.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "host_app/config.hpp"
#include "host_app/devices.hpp"
#include "host_app/network.hpp"
#include "host_app/observe.hpp"
#include "host_app/session.hpp"
#include "host_core/pairing.hpp"
#include "host_core/server.hpp"
#include "host_core/stream_choice.hpp"
#include "protocol/orientation.hpp"
#include "protocol/protocol.hpp"
#include "transport/device_discovery.hpp"
#include "transport/secure/keys.hpp"
#include "usb_host/usb.hpp"
#include "usbmux/watcher.hpp"

namespace host_app::app {

// What an invited device answered.
enum class InviteOutcome : std::uint8_t { Accepted = 0, Busy = 1, NoAnswer = 2 };

namespace message {

using devices::DeviceKey;
using protocol::orientation::Orientation;
using transport::secure::keys::PublicKey;

// Connect to a listed device: by invite, usbmux dial or accessory switch.
struct Connect {
  DeviceKey key;
};
// Which USB device a cable set-up is for; the answer goes to `reply`.
struct CableTarget {
  DeviceKey key;
  base::Sender<std::optional<devices::CableTarget>> reply;
};
// End the current session or connect attempt.
struct Disconnect {};
// End the session of the device with these 64 hex digits.
struct DisconnectDevice {
  std::string key;
};
struct AllowInput {
  bool allowed = true;
};
// Search again, re-read the cable bindings, retry a failed engine now.
struct Refresh {};
struct PairNewDevice {};
struct CancelPairing {};
struct Forget {
  std::string key;
};
struct ChooseOrientation {
  std::string key;
  Orientation orientation = Orientation::Landscape;
  bool remember = false;
};
struct SetDeviceOrientation {
  std::string key;
  std::optional<Orientation> setting;  // none: ask
};
struct TurnDevice {
  std::string key;
  Orientation orientation = Orientation::Landscape;
};
struct SetFollowRotation {
  std::string key;
  bool on = false;
};
struct SetNickname {
  std::string key;
  std::optional<std::string> nickname;  // already checked; none clears it
};
struct SetFavorite {
  std::string key;
  bool favorite = false;
};
struct SetDeviceVideo {
  std::string key;
  host_core::stream_choice::VideoChoice video;
};
struct SetDeviceFrameRate {
  std::string key;
  host_core::stream_choice::FrameRateChoice frame_rate;
};
struct EncodersOffered {
  std::vector<protocol::Codec> codecs;
};
struct PairingEvent {
  host_core::pairing::PairingEvent event;
};
// Leave the loop; whatever is queued behind it is dropped.
struct Stop {};
struct Listening {
  bool listening = false;
  std::uint16_t control_port = 0;
  std::uint16_t stream_port = 0;
};
struct EngineState {
  app::EngineState state;
};
struct MaxDevices {
  std::uint64_t count = 1;
};
struct NetworkChanged {
  std::optional<network::ConnectedNetwork> network;
};
struct NetworkDeviceSeen {
  std::vector<transport::device_discovery::DiscoveredDevice> devices;
};
struct UsbDevices {
  std::vector<devices::UsbListing> listings;
};
struct UsbDialer {
  usb_host::usb::SwitchRequester requester;
};
struct UsbmuxDevices {
  std::vector<devices::UsbListing> listings;
};
struct UsbmuxDialer {
  usbmux::watcher::ConnectRequester requester;
};
struct InviteAnswered {
  InviteOutcome outcome = InviteOutcome::NoAnswer;
  std::uint32_t invite = 0;  // the invite's number: only its own record takes the answer
};
struct SessionStarting {
  observe::SessionHandle handle;
  host_core::server::Peer peer;
  host_core::server::Origin origin = host_core::server::Origin::Network;
};
struct SessionStreaming {
  PublicKey key;
  std::uint64_t session = 0;
  session::StreamInfo stream;
};
struct SessionLive {
  session::LiveNumbers numbers;
  PublicKey key;
  std::uint64_t session = 0;
};
struct SessionSetupFailed {
  std::string reason;
  PublicKey key;
};
struct SessionEnded {
  std::optional<std::string> detail;
  PublicKey key;
  std::uint64_t session = 0;
  bool said_goodbye = false;
};
// A line for the log, passed on unchanged.
struct Log {
  std::string line;
};

}  // namespace message

using Message =
    std::variant<message::Connect, message::CableTarget, message::Disconnect, message::DisconnectDevice,
                 message::AllowInput, message::Refresh, message::PairNewDevice, message::CancelPairing,
                 message::Forget, message::ChooseOrientation, message::SetDeviceOrientation, message::TurnDevice,
                 message::SetFollowRotation, message::SetNickname, message::SetFavorite, message::SetDeviceVideo,
                 message::SetDeviceFrameRate, message::EncodersOffered, message::PairingEvent, message::Stop,
                 message::Listening, message::EngineState, message::MaxDevices, message::NetworkChanged,
                 message::NetworkDeviceSeen, message::UsbDevices, message::UsbDialer, message::UsbmuxDevices,
                 message::UsbmuxDialer, message::InviteAnswered, message::SessionStarting,
                 message::SessionStreaming, message::SessionLive, message::SessionSetupFailed,
                 message::SessionEnded, message::Log>;

using MessageSender = base::Sender<Message>;
using MessageReceiver = base::Receiver<Message>;

// The session observers' reports, each posted as one message. Any thread.
class EventsToControl final : public observe::SessionEvents {
 public:
  explicit EventsToControl(MessageSender messages) : messages_(std::move(messages)) {}

  // Posts the message; dropped when the loop has gone.
  void send(Message message);

  void starting(host_core::server::Peer peer, host_core::server::Origin origin,
                observe::SessionHandle handle) override;
  void streaming(const transport::secure::keys::PublicKey& key, std::uint64_t session,
                 session::StreamInfo stream) override;
  void live(const transport::secure::keys::PublicKey& key, std::uint64_t session,
            session::LiveNumbers numbers) override;
  void ended(const transport::secure::keys::PublicKey& key, std::uint64_t session, bool said_goodbye,
             std::optional<std::string> detail) override;
  void setup_failed(const transport::secure::keys::PublicKey& key, std::string reason) override;

 private:
  std::mutex mutex_;
  MessageSender messages_;  // guarded by mutex_
};

}  // namespace host_app::app
