#pragma once
// The networks this computer is connected to, and the source the
// "network-watch" thread asks about them. A platform that can tell supplies a
// NetworkSource; without one the watch does not run.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace host_app::network {

enum class Category : std::uint8_t { Public = 0, Private = 1, Domain = 2 };

// "public", "private", "domain".
constexpr std::string_view category_word(Category category) {
  switch (category) {
    case Category::Public: return "public";
    case Category::Private: return "private";
    case Category::Domain: return "domain";
  }
  return "public";
}

struct ConnectedNetwork {
  std::string name;
  bool preferred = false;
  Category category = Category::Public;

  bool operator==(const ConnectedNetwork&) const = default;
};

// Answers on the thread that calls it; the watch makes one and keeps it.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // The networks connected now, or why they cannot be listed.
  virtual base::Result<std::vector<ConnectedNetwork>, std::string> connected() = 0;
};

// Shared between the threads of the service.
class NetworkSource {
 public:
  virtual ~NetworkSource() = default;
  virtual base::Result<std::unique_ptr<NetworkMonitor>, std::string> monitor() = 0;
};

}  // namespace host_app::network
