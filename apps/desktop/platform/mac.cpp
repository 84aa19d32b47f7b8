#include "desktop/platform/mac.hpp"

#include "desktop/platform/mac_http.hpp"

namespace desktop::platform::mac {

std::unique_ptr<account::http::Http> usage_http() {
  return std::make_unique<mac_http::MacHttp>();
}

}  // namespace desktop::platform::mac
