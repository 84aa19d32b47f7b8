#pragma once
// The settings of a backend on the hosted identity service, which this build
// does not contain, and the base64url form the device link's tickets use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace account::firebase {

// A record only: nothing in this build reads it. Empty by default, so no key
// is built in.
struct FirebaseConfig {
  std::string api_key;
  std::string project_id;
  std::string auth_domain;
  std::string functions_region;
  std::uint32_t request_timeout_ms = 0;
  std::uint16_t loopback_port = 0;

  bool operator==(const FirebaseConfig&) const = default;
};

// RFC 4648 base64 with the URL-safe alphabet ("-" and "_"), no padding, no
// line breaks: 16 bytes give 22 characters, 32 bytes 43.
std::string base64url(base::ByteSpan bytes);

// The bytes of a base64url text without padding; nothing for a length of 4n+1
// or any character outside the alphabet ("=" included). The low bits of the
// last character that carry no byte are ignored, so two texts may decode
// alike: whoever needs the one form checks that the bytes encode back to it.
std::optional<base::Bytes> from_base64url(std::string_view text);

}  // namespace account::firebase
