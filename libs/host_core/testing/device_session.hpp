#pragma once
// A whole device for end-to-end tests: dials the host the way a tablet does
// (TCP control with UDP video, the multiplexed stream listener, or a cable
// stream), authenticates or pairs, sends its Hello and receives the sealed
// video, answering as a device would (clock probe, receiver reports). One
// test thread drives a DeviceSession.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "host_core/testing/code_box.hpp"
#include "host_core/testing/device.hpp"
#include "protocol/control.hpp"
#include "transport/control.hpp"
#include "transport/datagram.hpp"
#include "transport/net.hpp"
#include "transport/secure/keys.hpp"
#include "transport/stream.hpp"
#include "transport/testing/video_receiver.hpp"

namespace host_core::testing {

// The device's raw link before the handshake.
struct DeviceDial {
  std::shared_ptr<transport::control::ControlChannel> control;
  // Multiplexed links carry video beside control; a network link opens its
  // UDP socket once the HelloAccept names the port.
  std::unique_ptr<transport::datagram::DatagramChannel> video;
  std::optional<transport::net::IpAddr> host_ip;  // network links only
  std::function<void()> close;                    // shuts the connection down
};

// TCP to the host's network listener.
base::Result<DeviceDial, std::string> dial_network(const transport::net::SocketAddr& host);
// TCP to the host's stream listener, multiplexed as `adb reverse` carries it.
base::Result<DeviceDial, std::string> dial_stream(const transport::net::SocketAddr& host);
// The device's end of a cable stream, multiplexed.
base::Result<DeviceDial, std::string> dial_cable(transport::stream::BoxedStream stream);

class DeviceSession {
 public:
  // Authenticates (pairing when the intro asks), sends the Hello and, on a
  // HelloAccept, opens the sealed video and sends a first clock probe so the
  // host learns where the device is. A refusal or a Reject is an error text.
  static base::Result<DeviceSession, std::string> start(DeviceDial dial,
                                                        const transport::secure::keys::Identity& identity,
                                                        const DeviceIntro& intro,
                                                        const protocol::control::Hello& hello);

  // Closes the connection when dropped; a moved-from session holds none.
  DeviceSession(DeviceSession&& other) noexcept;
  DeviceSession& operator=(DeviceSession&& other) noexcept;
  ~DeviceSession();

  // Takes video and control messages until `done` holds or `limit` passes,
  // sending a receiver report every 100 ms; true when `done` held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  const protocol::control::HelloAccept& accept() const { return accept_; }
  const DeviceLink& link() const { return link_; }
  transport::testing::VideoReceiver& video() { return *video_; }
  // Control messages from the host since the session began.
  const std::vector<protocol::control::ControlMessage>& messages() const { return messages_; }
  // The connection failed (reset, closed) while pumping.
  const std::optional<std::string>& lost() const { return lost_; }

  base::Result<void, std::string> send(const protocol::control::ControlMessage& message);
  // Drops the connection without a Goodbye, as a device that loses power.
  void kill();

 private:
  DeviceSession() = default;

  DeviceLink link_;
  protocol::control::HelloAccept accept_;
  std::unique_ptr<transport::testing::VideoReceiver> video_;
  std::vector<protocol::control::ControlMessage> messages_;
  std::optional<std::string> lost_;
  std::function<void()> close_;
  std::chrono::steady_clock::time_point last_report_{};
};

using Dialer = std::function<base::Result<DeviceDial, std::string>()>;

// A new device asks in, is refused while the host opens a code, and comes
// back with the code `codes` was shown (waited for up to `wait`); each
// connection from `dial`.
base::Result<DeviceSession, std::string> pair_with_code(const Dialer& dial,
                                                        const transport::secure::keys::Identity& identity,
                                                        std::uint64_t device_id, const std::string& name,
                                                        CodeBox& codes, const protocol::control::Hello& hello,
                                                        std::chrono::milliseconds wait);

// A Hello for a small 640 x 400 panel at 60 Hz decoding H.264, showing the
// host's pointer: quick to stream under sanitizers.
protocol::control::Hello small_hello();

}  // namespace host_core::testing
