#include "host_core/testing/device_session.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "transport/mux.hpp"
#include "transport/secure/sealed_datagram.hpp"
#include "transport/tcp.hpp"
#include "transport/udp.hpp"

namespace host_core::testing {

namespace {

namespace msg = protocol::control;
using transport::TransportError;

constexpr std::chrono::milliseconds kDialTimeout{2000};
constexpr std::chrono::milliseconds kReportEvery{100};

// The device's UDP socket, sending to the host's video port and taking only
// what comes from the host's address.
class DeviceUdp final : public transport::datagram::DatagramChannel {
 public:
  DeviceUdp(transport::udp::UdpSocket socket, transport::net::SocketAddr host)
      : socket_(std::move(socket)), host_(host) {}

  base::Result<void, TransportError> send(base::ByteSpan datagram) override {
    auto sent = socket_.send_to(datagram, host_);
    if (!sent.ok()) return base::Err{TransportError::io(std::move(sent).error())};
    return base::ok;
  }

  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                                std::chrono::microseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A zero wait still takes what is already queued.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{socket_.fd(), POLLIN, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n < 0 && errno != EINTR) return base::Err{TransportError::io(base::IoError::last_os_error())};
      if (n <= 0) {
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<std::size_t>();
        continue;
      }
      sockaddr_storage from{};
      socklen_t from_length = sizeof(from);
      const ssize_t got = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return base::Err{TransportError::io(base::IoError::last_os_error())};
      }
      const auto source = transport::net::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_length);
      if (source && source->ip == host_.ip) return std::optional<std::size_t>(static_cast<std::size_t>(got));
    }
  }

  void confirm_peer() override {}

 private:
  transport::udp::UdpSocket socket_;
  transport::net::SocketAddr host_;
};

base::Result<DeviceDial, std::string> multiplexed(transport::mux::MuxChannels channels) {
  DeviceDial dial;
  dial.control = channels.control;
  dial.video = std::move(channels.datagram);
  dial.close = [closer = channels.closer] { closer.close(); };
  return dial;
}

}  // namespace

base::Result<DeviceDial, std::string> dial_network(const transport::net::SocketAddr& host) {
  auto tcp = transport::tcp::TcpStream::connect(host, kDialTimeout);
  if (!tcp.ok()) return base::Err{fmt::format("cannot connect to {}: {}", host.to_string(), tcp.error().text)};
  auto control = transport::control::TcpControl::create(std::move(tcp).value());
  if (!control.ok()) return base::Err{control.error().text()};
  DeviceDial dial;
  dial.control = *control;
  dial.host_ip = host.ip;
  dial.close = [control = *control] { control->shutdown(); };
  return dial;
}

base::Result<DeviceDial, std::string> dial_stream(const transport::net::SocketAddr& host) {
  auto tcp = transport::tcp::TcpStream::connect(host, kDialTimeout);
  if (!tcp.ok()) return base::Err{fmt::format("cannot connect to {}: {}", host.to_string(), tcp.error().text)};
  auto channels = transport::mux::open(std::move(tcp).value(), 4096, 196);
  if (!channels.ok()) return base::Err{channels.error().text()};
  return multiplexed(std::move(channels).value());
}

base::Result<DeviceDial, std::string> dial_cable(transport::stream::BoxedStream stream) {
  auto channels = transport::mux::open(std::move(stream), 4096, 196);
  if (!channels.ok()) return base::Err{channels.error().text()};
  return multiplexed(std::move(channels).value());
}

base::Result<DeviceSession, std::string> DeviceSession::start(DeviceDial dial,
                                                              const transport::secure::keys::Identity& identity,
                                                              const DeviceIntro& intro, const msg::Hello& hello) {
  DeviceSession session;
  session.close_ = dial.close;
  auto link = device_connect(dial.control, identity, intro);
  if (!link.ok()) {
    dial.close();
    return base::Err{std::move(link).error()};
  }
  if (link->result.status != protocol::auth::AuthStatus::Accepted) {
    dial.close();
    return base::Err{fmt::format("not let in: status {}", static_cast<int>(link->result.status))};
  }
  auto answer = device_hello(*link->control, hello);
  if (!answer.ok()) {
    dial.close();
    return base::Err{std::move(answer).error()};
  }
  if (const auto* reject = std::get_if<msg::Reject>(&*answer)) {
    dial.close();
    return base::Err{fmt::format("rejected: {}", msg::to_string(reject->reason))};
  }
  const auto* accept = std::get_if<msg::HelloAccept>(&*answer);
  if (accept == nullptr) {
    dial.close();
    return base::Err{fmt::format("the host answered the Hello with tag {}", msg::tag_of(*answer))};
  }
  session.accept_ = *accept;

  std::unique_ptr<transport::datagram::DatagramChannel> video = std::move(dial.video);
  if (!video) {
    const auto any = transport::net::SocketAddr{transport::net::IpAddr::v4(127, 0, 0, 1), 0};
    auto socket = transport::udp::bind_with_buffers(any);
    if (!socket.ok()) {
      dial.close();
      return base::Err{fmt::format("cannot bind the device's video socket: {}", socket.error().text)};
    }
    video = std::make_unique<DeviceUdp>(std::move(socket).value(),
                                        transport::net::SocketAddr{*dial.host_ip, accept->video_port});
  }
  auto sealed = std::make_unique<transport::secure::sealed_datagram::SealedDatagram>(
      std::move(video), link->keys.video_send, link->keys.video_recv);
  session.video_ = std::make_unique<transport::testing::VideoReceiver>(std::move(sealed), accept->session_id);
  session.link_ = std::move(link).value();
  if (auto probe = session.video_->send_probe(1, 1); !probe.ok()) {
    session.kill();
    return base::Err{probe.error().text()};
  }
  session.last_report_ = std::chrono::steady_clock::now();
  return session;
}

DeviceSession::DeviceSession(DeviceSession&& other) noexcept
    : link_(std::move(other.link_)),
      accept_(other.accept_),
      video_(std::move(other.video_)),
      messages_(std::move(other.messages_)),
      lost_(std::move(other.lost_)),
      close_(std::exchange(other.close_, {})),
      last_report_(other.last_report_) {}

DeviceSession& DeviceSession::operator=(DeviceSession&& other) noexcept {
  if (this != &other) {
    kill();
    link_ = std::move(other.link_);
    accept_ = other.accept_;
    video_ = std::move(other.video_);
    messages_ = std::move(other.messages_);
    lost_ = std::move(other.lost_);
    close_ = std::exchange(other.close_, {});
    last_report_ = other.last_report_;
  }
  return *this;
}

DeviceSession::~DeviceSession() { kill(); }

bool DeviceSession::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (lost_ || std::chrono::steady_clock::now() >= deadline) return false;
    // Everything that waits, then control: a device that fell behind would
    // see its host's history move past what it asks for.
    auto got = video_->poll(std::chrono::milliseconds(2));
    for (int i = 0; got.ok() && *got && i < 1024; ++i) got = video_->poll(std::chrono::microseconds(0));
    if (!got.ok()) {
      lost_ = got.error().text();
      continue;
    }
    for (;;) {
      auto message = link_.control->recv(std::chrono::microseconds(200));
      if (!message.ok()) {
        lost_ = message.error().text();
        break;
      }
      if (!message->has_value()) break;
      messages_.push_back(std::move(**message));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report_ >= kReportEvery) {
      last_report_ = now;
      if (auto sent = video_->send_report(video_->next_report(100'000)); !sent.ok()) lost_ = sent.error().text();
    }
  }
  return true;
}

base::Result<void, std::string> DeviceSession::send(const msg::ControlMessage& message) {
  auto sent = link_.control->send(message);
  if (!sent.ok()) return base::Err{sent.error().text()};
  return base::ok;
}

void DeviceSession::kill() {
  if (close_) close_();
}

msg::Hello small_hello() {
  msg::Hello hello;
  hello.display_width = 640;
  hello.display_height = 400;
  hello.refresh_millihertz = 60000;
  hello.decoders = *protocol::CodecSet::of({protocol::Codec::H264});
  hello.wants_pointer = true;
  return hello;
}

base::Result<DeviceSession, std::string> pair_with_code(const Dialer& dial,
                                                        const transport::secure::keys::Identity& identity,
                                                        std::uint64_t device_id, const std::string& name,
                                                        CodeBox& codes, const protocol::control::Hello& hello,
                                                        std::chrono::milliseconds wait) {
  auto first = dial();
  if (!first.ok()) return base::Err{first.error()};
  auto refused = DeviceSession::start(std::move(first).value(), identity, {device_id, name}, hello);
  if (refused.ok()) return base::Err{std::string("an unknown device was let in")};
  auto code = codes.wait(wait);
  if (!code) return base::Err{std::string("no pairing code was shown")};
  auto again = dial();
  if (!again.ok()) return base::Err{again.error()};
  const DeviceIntro intro{device_id, name, protocol::auth::PairingMethod::Code, false, &*code};
  return DeviceSession::start(std::move(again).value(), identity, intro, hello);
}

}  // namespace host_core::testing
