#include "desktop/platform/crash.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "macsim/system_configuration.hpp"

namespace desktop::platform::crash {
namespace {

// The text of a name SystemConfiguration gave, which is released here.
std::optional<std::string> taken(CFStringRef name) {
  if (name == nullptr) return std::nullopt;
  char buffer[1024] = {};
  const bool converted = CFStringGetCString(name, buffer, sizeof buffer, kCFStringEncodingUTF8) != 0;
  CFRelease(name);
  if (!converted) return std::nullopt;
  return base::utf8::to_valid(std::string_view(buffer, strnlen(buffer, sizeof buffer)));
}

}  // namespace

std::vector<std::string> host_names() {
  std::vector<std::string> names;
  if (auto name = taken(SCDynamicStoreCopyComputerName(nullptr, nullptr))) names.push_back(std::move(*name));
  if (auto name = taken(SCDynamicStoreCopyLocalHostName(nullptr))) names.push_back(std::move(*name));
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string name = base::utf8::to_valid(std::string_view(host, strnlen(host, sizeof host)));
    if (const auto dot = name.find('.'); dot != std::string::npos) names.push_back(name.substr(0, dot));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace desktop::platform::crash
