/*
 * Small helpers for tests: a temporary folder tied to an object's lifetime, binary file reads and
 * writes, a security object over an in-memory keyring, and predictable keys. Setup failures stop
 * at a check, while a failed read is returned as an empty optional.
 */
#include "host_app/testing/files.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/check.hpp"
#include "transport/testing/vault.hpp"

namespace host_app::testing {

TempFolder::TempFolder() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string, and
  // afterwards it holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "sidewell-host-app-XXXXXX").string();
  SW_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<host_core::pairing::HostSecurity> memory_security(host_core::pairing::HostLabel label,
                                                                  host_core::pairing::Now now) {
  auto keyring = transport::secure::store::Keyring::create(
      transport::testing::MemoryVault::over(std::make_shared<transport::testing::VaultState>()));
  SW_CHECK(keyring.ok(), "cannot make a keyring in memory");
  return std::make_shared<host_core::pairing::HostSecurity>(
      std::move(label), std::shared_ptr<transport::secure::store::Keyring>(std::move(keyring).value()),
      host_core::pairing::GateSettings{}, std::move(now));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows up in the check below.
  out.close();
  SW_CHECK(out.good(), "cannot write a test file");
}

transport::secure::keys::PublicKey device_key(std::uint8_t n) {
  transport::secure::keys::PublicKey::Bytes bytes;
  bytes.fill(n);
  return transport::secure::keys::PublicKey(bytes);
}

}  // namespace host_app::testing
