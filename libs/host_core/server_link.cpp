// Opening and securing a link.

#include <fmt/format.h>

#include "base/check.hpp"
#include "host_core/server.hpp"
#include "transport/mux.hpp"
#include "transport/secure/sealed_datagram.hpp"
#include "transport/udp.hpp"

namespace host_core::server {

namespace {

using transport::secure::sealed_datagram::SealedDatagram;

// The closer is copied out before the channels move into the RawLink, so the CloseLink can shut
// the whole connection whoever owns the channels by then.
SessionResult<RawLink> multiplexed(Peer peer, transport::mux::MuxChannels mux, std::uint16_t video_port,
                                   bool cable_trusted, Origin origin) {
  auto closer = mux.closer;
  return RawLink{std::move(peer),   std::move(mux.control), std::move(mux.datagram), video_port,
                 cable_trusted,     origin,                 CloseLink([closer] { closer.close(); })};
}

}  // namespace

// Turns an accepted connection into an unsecured RawLink. Cables and stream connections carry
// control and video over one multiplexed byte stream; a network connection keeps its TCP socket
// for control and gets a UDP socket of its own for video.
SessionResult<RawLink> Server::open_link(Incoming incoming) const {
  auto peer_text = incoming.peer.text();
  if (auto* cable = std::get_if<Incoming::Cable>(&incoming.connection)) {
    auto mux = transport::mux::open(std::move(cable->stream), transport::mux::kDatagramCapacity,
                                    transport::mux::kControlCapacity);
    if (!mux.ok()) return base::Err{SessionError::message(fmt::format("{}: {}", peer_text, mux.error().text()))};
    // Both cable kinds get origin Usb, but a Usbmux cable yields cable_trusted false; secure
    // passes that flag on to pairing::authenticate.
    return multiplexed(std::move(incoming.peer), std::move(mux).value(), 1,
                       cable->kind == CableKind::AccessoryLink, Origin::Usb);
  }
  auto& tcp = std::get<Incoming::Tcp>(incoming.connection);
  if (incoming.origin == Origin::Stream) {
    SW_CHECK(stream_.has_value(), "a stream connection without the stream listener");
    // Video shares the multiplexed stream here, so the link reports the listener's own port
    // instead of that of a separate socket.
    auto port = stream_->local_addr().port;
    auto mux = transport::mux::open(std::move(tcp.socket), transport::mux::kDatagramCapacity,
                                    transport::mux::kControlCapacity);
    if (!mux.ok()) return base::Err{SessionError::message(fmt::format("{}: {}", peer_text, mux.error().text()))};
    return multiplexed(std::move(incoming.peer), std::move(mux).value(), port, false, Origin::Stream);
  }

  SW_CHECK(network_.has_value() && incoming.peer.address() != nullptr, "a network connection without its listener");
  // Copied now because the peer moves into the link at the end. The video socket is bound to the
  // network listener's IP and tied to this client IP.
  const auto client_ip = incoming.peer.address()->ip;
  auto control = transport::control::TcpControl::create(std::move(tcp.socket));
  if (!control.ok()) {
    return base::Err{SessionError::message(fmt::format("{}: control: {}", peer_text, control.error().text()))};
  }
  auto channel = std::move(control).value();
  // Dropping `channel` on the way out closes the connection.
  auto video = transport::udp::UdpChannel::bind_host(SocketAddr{network_->local_addr().ip, 0}, client_ip);
  if (!video.ok()) {
    return base::Err{
        SessionError::message(fmt::format("{}: cannot bind the video socket: {}", peer_text, video.error().text()))};
  }
  // The socket was bound to port 0, which lets the system pick a free port; the real number has to
  // be read back for RawLink::video_port.
  auto local = video.value()->local_addr();
  if (!local.ok()) {
    return base::Err{SessionError::message(fmt::format("{}: video socket: {}", peer_text, local.error().text()))};
  }
  // A second owner of the control channel: the first moves into the link, while this one keeps the
  // channel alive for as long as a copy of the CloseLink exists.
  std::shared_ptr<transport::control::TcpControl> second = channel;
  return RawLink{std::move(incoming.peer), std::move(channel), std::move(video).value(), local.value().port, false,
                 Origin::Network,          CloseLink([second] { second->shutdown(); })};
}

// Authentication comes first because it yields the two keys that seal the video channel. The
// ClientLink takes the control channel that authentication returned, not the one in the RawLink.
// On failure the peer goes back with the error, so the caller can still name it.
base::Result<ClientLink, std::pair<Peer, pairing::AuthError>> Server::secure(RawLink link) const {
  auto device = pairing::authenticate(link.control, *security_, link.cable_trusted, config_.handshake_timeout);
  if (!device.ok()) {
    link.video.reset();
    return base::Err{std::pair<Peer, pairing::AuthError>(std::move(link.peer), std::move(device).error())};
  }
  auto& d = device.value();
  auto sealed = std::make_unique<SealedDatagram>(std::move(link.video), d.video_send, d.video_recv);
  // Fetched before the channel moves into the link. The counters are shared, so a SecurityProbe
  // can read them while the session uses the channel.
  auto counters = sealed->counters();
  return ClientLink{std::move(d.peer),   std::move(link.peer), std::move(d.control), std::move(sealed),
                    std::move(counters), link.video_port,      d.newly_paired,        link.origin};
}

session::SessionSecurity SecurityProbe::report() const {
  return session::SessionSecurity{device_.name, device_.key.fingerprint(), newly_paired_, counters_->snapshot()};
}

std::string SecurityProbe::log_line() const {
  // One snapshot feeds the whole line, so its averages and totals belong together.
  const auto s = counters_->snapshot();
  // Total nanoseconds over datagrams, then over 1000 for microseconds: 4 datagrams in 10000 ns
  // give 2.5 us. A count of zero gives 0.0 instead of a division by zero.
  const double seal_us = s.sealed == 0 ? 0.0 : static_cast<double>(s.seal_ns) / static_cast<double>(s.sealed) / 1000.0;
  const double open_us = s.opened == 0 ? 0.0 : static_cast<double>(s.open_ns) / static_cast<double>(s.opened) / 1000.0;
  return fmt::format(
      "{} ({}): {} datagrams sealed ({:.2f} us each, {:.1f} ms in all), {} opened ({:.2f} us each), {} rejected, {} "
      "replayed",
      device_.name, device_.key.fingerprint(), s.sealed, seal_us, static_cast<double>(s.seal_ns) / 1e6, s.opened,
      open_us, s.rejected, s.replayed);
}

}  // namespace host_core::server
