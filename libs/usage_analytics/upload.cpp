/*
 * Builds the form body for a batch of queued events and interprets the server's reply to it. The
 * batch becomes one JSON array, percent-encoded into a single data field; the reply becomes
 * accepted, refused with a message, or a default Answer when the status or body is not one
 * recognised here.
 */
#include "usage_analytics/upload.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/utf8.hpp"

namespace usage_analytics {
namespace {

using nlohmann::json;

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  base::utf8::Cursor cursor(text);
  for (std::size_t i = 0; i < count; ++i) {
    if (!cursor.next()) return text;
  }
  return text.substr(0, cursor.position());
}

// An unsigned value above the signed maximum would wrap in get: 18446744073709551615 would read as
// -1.
bool fits_i64(const json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value.is_number_integer();
}

Answer refused(std::string message) { return {Answer::Outcome::Refused, std::move(message)}; }

}  // namespace

std::string form_body(std::span<const QueuedEvent> batch, std::string_view token,
                      std::string_view distinct_id) {
  json events = json::array();
  for (const auto& e : batch) {
    // Works on a copy, so the token and the identifier are not written into the queued event.
    json properties = e.properties.is_object() ? e.properties : json::object();
    properties["token"] = token;
    properties["distinct_id"] = distinct_id;
    events.push_back({{"event", e.event}, {"properties", std::move(properties)}});
  }
  const std::string text = events.dump(-1, ' ', false, json::error_handler_t::replace);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string body = "data=";
  // Room for the worst case, in which each byte takes three characters, as "{" becomes %7B.
  body.reserve(body.size() + 3 * text.size());
  for (const char ch : text) {
    // char may be signed; a byte such as 0xC3 would then be negative and give a wrong index into
    // kHex.
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~';
    if (plain) {
      body.push_back(ch);
    } else {
      body.push_back('%');
      body.push_back(kHex[b >> 4]);
      body.push_back(kHex[b & 0x0F]);
    }
  }
  return body;
}

Answer answer(std::uint16_t status, base::ByteSpan body) {
  // Invalid bytes are replaced first, so the parser and the cut by characters below work on valid
  // UTF-8.
  const std::string valid = base::utf8::to_valid(base::as_chars(body));
  const std::string_view text = base::utf8::trim_white_space(valid);
  if (status == 400 || status == 401 || status == 403 || status == 413)
    return refused(fmt::format("Mixpanel refused the batch (HTTP {})", status));
  if (status != 200) return {};
  if (text == "1") return {Answer::Outcome::Accepted, {}};
  if (text == "0") return refused("Mixpanel accepted no event of the batch");
  const json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return {};
  const auto s = value.find("status");
  if (s == value.end() || !fits_i64(*s)) return {};
  if (s->get<std::int64_t>() == 1) return {Answer::Outcome::Accepted, {}};
  const auto error = value.find("error");
  std::string_view why;
  if (error != value.end() && error->is_string()) why = error->get_ref<const std::string&>();
  // Cuts at 200 characters, not bytes, so a long server text does not end inside a character.
  // Without an error text, why stays empty.
  return refused(fmt::format("Mixpanel refused the batch: {}", first_characters(why, 200)));
}

}  // namespace usage_analytics
