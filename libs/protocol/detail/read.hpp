#pragma once
// Shorthands the codecs share for reading a field or failing in order.

#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "protocol/error.hpp"

namespace protocol::detail {

inline base::Err<ProtocolError> truncated() { return base::Err{ProtocolError::truncated()}; }
inline base::Err<ProtocolError> invalid(std::string_view field) {
  return base::Err{ProtocolError::invalid_field(field)};
}
inline base::Err<ProtocolError> too_long(std::size_t length, std::size_t maximum) {
  return base::Err{ProtocolError::too_long(length, maximum)};
}

}  // namespace protocol::detail

// `var` = the value a ByteReader read gives, or return Truncated.
#define SW_PROTO_READ(var, expr)                                    \
  auto var##_read_ = (expr);                                        \
  if (!var##_read_) return ::protocol::detail::truncated();         \
  const auto var = *std::move(var##_read_)

// `var` = the value of a Result<T, ProtocolError>, or return its error.
#define SW_PROTO_TRY(var, expr)                                     \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_.ok())                                          \
    return ::base::Err{std::move(var##_result_).error()};           \
  auto var = std::move(var##_result_).value()
