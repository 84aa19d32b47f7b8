#pragma once
// The desktop's platform pieces handed to the services it builds.

#include <memory>

#include "account/http.hpp"

namespace desktop::platform::mac {

// A new, independent HTTPS client (MacHttp with the application's settings)
// for crash reporting and usage analytics; a plain function, so it can be
// handed out as a factory.
std::unique_ptr<account::http::Http> usage_http();

}  // namespace desktop::platform::mac
