/*
 * Plans the accessory handshake as a list of steps, then carries it out over a ControlTransfer.
 * handshake_plan checks the strings and touches no device, so switch_to_accessory can reject a bad
 * string before its first request. The steps then run in plan order, and the first failure ends
 * the run as an AoaError. That error keeps the failing detail as data, and text() turns it into a
 * message.
 */
#include "usb_host/aoa.hpp"

#include <array>

namespace usb_host::aoa {

AccessoryStrings AccessoryStrings::sidewell(std::uint64_t host_id) {
  return AccessoryStrings{
      .manufacturer = "Merrowby",
      .model = "Sidewell",
      .description = "KIVORA: use this device as a display for your computer",
      .version = "1",
      .uri = "",
      .serial = fmt::format("{:016x}", host_id),
  };
}

std::string_view debug_text(StringId id) {
  switch (id) {
    case StringId::Manufacturer: return "Manufacturer";
    case StringId::Model: return "Model";
    case StringId::Description: return "Description";
    case StringId::Version: return "Version";
    case StringId::Uri: return "Uri";
    case StringId::Serial: return "Serial";
  }
  // Reached only by a value outside the enumerators, which an enum with a fixed underlying type
  // can hold.
  return "Unknown";
}

std::string AoaError::text() const {
  switch (kind) {
    case Kind::NotSupported: return "the device does not support Android Open Accessory";
    case Kind::BadProtocolAnswer:
      return fmt::format("the device answered the protocol request with {} bytes instead of 2", answer_length);
    case Kind::StringUnsendable: return fmt::format("accessory string {} cannot be sent", debug_text(string));
    case Kind::Transfer: return fmt::format("{} failed: {}", step, error);
  }
  return "unknown accessory error";
}

base::Result<std::vector<Step>, AoaError> handshake_plan(const AccessoryStrings& strings) {
  // Holds pointers to the caller's strings, so nothing is copied until a string has passed its
  // check.
  const std::array<std::pair<const std::string*, StringId>, 6> in_order = {{
      {&strings.manufacturer, StringId::Manufacturer},
      {&strings.model, StringId::Model},
      {&strings.description, StringId::Description},
      {&strings.version, StringId::Version},
      {&strings.uri, StringId::Uri},
      {&strings.serial, StringId::Serial},
  }};
  std::vector<Step> plan;
  // Two more than the strings, for GetProtocol in front and Start at the end.
  plan.reserve(in_order.size() + 2);
  plan.emplace_back(GetProtocol{});
  for (const auto& [text, id] : in_order) {
    // The size excludes the terminator added below, so 255 bytes pass and become 256 on the wire.
    // An embedded zero byte is rejected because the terminator marks the end of the string.
    if (text->size() > kMaxStringBytes || text->find('\0') != std::string::npos)
      return base::Err{AoaError::string_unsendable(id)};
    base::Bytes data(text->begin(), text->end());
    data.push_back(0);
    plan.emplace_back(SendString{std::move(data), id});
  }
  plan.emplace_back(Start{});
  return plan;
}

base::Result<std::uint16_t, AoaError> switch_to_accessory(ControlTransfer& control, const AccessoryStrings& strings) {
  auto plan = handshake_plan(strings);
  if (!plan.ok()) return base::Err{std::move(plan).error()};
  std::uint16_t version = 0;
  for (const Step& step : *plan) {
    if (std::holds_alternative<GetProtocol>(step)) {
      auto answer = control.vendor_in(kGetProtocol, 0, 0, 2);
      if (!answer.ok()) return base::Err{AoaError::transfer("get protocol", std::move(answer).error())};
      // The transfer may return fewer bytes than asked, so the length is checked before both bytes
      // are indexed.
      if (answer->size() != 2) return base::Err{AoaError::bad_protocol_answer(answer->size())};
      // The one little-endian field of the protocol.
      version = static_cast<std::uint16_t>((*answer)[0] | ((*answer)[1] << 8));
      // Version 0 means no accessory support, so neither strings nor Start follow.
      if (version == 0) return base::Err{AoaError::not_supported()};
    } else if (const auto* send = std::get_if<SendString>(&step)) {
      // The enumerator's number travels as the request's index field, so renumbering StringId
      // would change what the device receives.
      auto sent = control.vendor_out(kSendString, 0, static_cast<std::uint16_t>(send->index), send->data);
      if (!sent.ok()) return base::Err{AoaError::transfer("send string", std::move(sent).error())};
    } else {
      auto started = control.vendor_out(kStart, 0, 0, {});
      if (!started.ok()) return base::Err{AoaError::transfer("start", std::move(started).error())};
    }
  }
  return version;
}

}  // namespace usb_host::aoa
