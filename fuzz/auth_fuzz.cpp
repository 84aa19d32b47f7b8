// The host's side of authentication against a device that sends whatever the
// input says: in the clear, or sealed after a real handshake so the input
// reaches the introduction and the pairing exchange.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "host_core/auth.hpp"
#include "protocol/control.hpp"
#include "transport/testing/device.hpp"
#include "transport/testing/memory.hpp"
#include "transport/testing/vault.hpp"

namespace {

using namespace std::chrono_literals;

struct Host {
  Host() {
    auto keyring = transport::secure::store::Keyring::create(
        transport::testing::MemoryVault::over(std::make_shared<transport::testing::VaultState>()));
    security = std::make_unique<host_core::pairing::HostSecurity>(
        host_core::pairing::HostLabel{"Fuzz", 1}, std::shared_ptr<transport::secure::store::Keyring>(std::move(*keyring)),
        host_core::pairing::GateSettings{});
    (void)security->open_pairing();
  }
  std::unique_ptr<host_core::pairing::HostSecurity> security;
  transport::secure::keys::Identity device = transport::secure::keys::Identity::generate();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  if (size == 0) return 0;
  const bool sealed = data[0] & 1;
  const bool cable = data[0] & 2;
  auto [host_end, device_end] = transport::testing::MemoryControl::pair();

  std::thread serving([&, h = std::shared_ptr<transport::control::ControlChannel>(host_end)] {
    auto result = host_core::pairing::authenticate(h, *host.security, cable, 5ms);
    if (result.ok() && !result->control) std::abort();
  });

  std::shared_ptr<transport::control::ControlChannel> out = device_end;
  if (sealed) {
    auto established = transport::testing::device_handshake(*device_end, host.device, 100ms);
    if (established.ok()) out = transport::testing::device_sealed_control(device_end, established->keys);
  }
  // The rest: bodies, each led by a one-byte length.
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    auto message = protocol::control::decode_message(rest.subspan(1, n));
    rest = rest.subspan(1 + n);
    if (message.ok()) (void)out->send(*message);
  }
  device_end->close();
  serving.join();
  return 0;
}
