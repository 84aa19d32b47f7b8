#include "host_core/testing/device.hpp"

#include <fmt/format.h>

#include "transport/testing/device.hpp"
#include "transport/testing/pairing.hpp"

namespace host_core::testing {
namespace {

namespace msg = protocol::control;

base::Result<msg::ControlMessage, std::string> receive(transport::control::ControlChannel& control,
                                                       std::chrono::microseconds timeout) {
  auto got = control.recv(timeout);
  if (!got.ok()) return base::Err{got.error().text()};
  if (!got->has_value()) return base::Err{std::string("the host said nothing in time")};
  return std::move(**got);
}

}  // namespace

base::Result<DeviceLink, std::string> device_connect(std::shared_ptr<transport::control::ControlChannel> raw,
                                                     const transport::secure::keys::Identity& identity,
                                                     const DeviceIntro& intro, std::chrono::microseconds timeout) {
  auto established = transport::testing::device_handshake(*raw, identity, timeout);
  if (!established.ok()) return base::Err{established.error().text()};
  DeviceLink link;
  link.control = transport::testing::device_sealed_control(raw, established->keys);
  link.keys = std::move(established->keys);

  if (intro.method == protocol::auth::PairingMethod::Code) {
    if (intro.code == nullptr) return base::Err{std::string("pairing by code needs a code")};
    auto outcome = transport::testing::device_pair(*link.control, intro.device_id, intro.name, *intro.code,
                                                   established->hash, timeout);
    if (!outcome.ok()) return base::Err{outcome.error()};
    link.host_proof_verified = outcome->host_proof_verified;
    link.result = outcome->result;
    return link;
  }

  msg::Introduce introduce;
  introduce.device_id = intro.device_id;
  introduce.paired = intro.paired;
  introduce.pairing_method = intro.method;
  introduce.device_name = intro.name;
  if (auto sent = link.control->send(introduce); !sent.ok()) return base::Err{sent.error().text()};
  auto answer = receive(*link.control, timeout);
  if (!answer.ok()) return base::Err{answer.error()};
  const auto* result = std::get_if<msg::AuthResult>(&*answer);
  if (result == nullptr) return base::Err{fmt::format("the host answered with tag {}", msg::tag_of(*answer))};
  link.result = *result;
  return link;
}

base::Result<msg::ControlMessage, std::string> device_hello(transport::control::ControlChannel& control,
                                                            const msg::Hello& hello,
                                                            std::chrono::microseconds timeout) {
  if (auto sent = control.send(hello); !sent.ok()) return base::Err{sent.error().text()};
  return receive(control, timeout);
}

msg::Hello sample_hello() {
  msg::Hello h;
  h.display_width = 2732;
  h.display_height = 2048;
  h.refresh_millihertz = 120000;
  h.decoders = *protocol::CodecSet::of({protocol::Codec::H264, protocol::Codec::Hevc});
  return h;
}

}  // namespace host_core::testing
