#pragma once
// What the application service's tests stand on: a private folder per test,
// whole-file reads and writes, a host security in memory, and device keys
// that read well in failures.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/pairing.hpp"
#include "transport/secure/keys.hpp"

namespace host_app::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the value goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Creates or replaces the file; aborts the test run on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A real HostSecurity with the desktop's gate settings over an empty keyring
// in memory, its gate on `now`.
std::shared_ptr<host_core::pairing::HostSecurity> memory_security(host_core::pairing::HostLabel label,
                                                                  host_core::pairing::Now now);

// A key of 32 bytes `n`: its hex form is `n` in two digits, 32 times.
transport::secure::keys::PublicKey device_key(std::uint8_t n);

}  // namespace host_app::testing
