#pragma once
// Setting up the Noise XX handshake of a link and turning a finished one into
// session keys. The exchange of the three messages over the control channel
// (HandshakeStart, then two Handshake messages) is the caller's; this keeps
// only what both the host and a device must agree on.

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/control.hpp"
#include "transport/error.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/noise.hpp"

namespace transport::secure::handshake {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
// "SWON" then the protocol version, big-endian.
inline constexpr std::array<std::uint8_t, 6> kPrologue = {'S', 'W', 'O', 'N', 0x00, 0x06};

class HandshakeError {
 public:
  // The transport error's own text.
  struct Transport {
    TransportError error;
    bool operator==(const Transport&) const = default;
  };
  // "the peer did not finish the secure handshake in time".
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  // "cancelled".
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // "the host refused the session: {reason} (host protocol version {})".
  struct Rejected {
    protocol::control::RejectReason reason = protocol::control::RejectReason::InvalidHello;
    std::uint16_t host_version = 0;
    bool operator==(const Rejected&) const = default;
  };
  // "unexpected message during the secure handshake".
  struct UnexpectedMessage {
    bool operator==(const UnexpectedMessage&) const = default;
  };
  // "the secure handshake failed: {cause}".
  struct Failed {
    std::string_view cause;  // a fixed text, e.g. kSmallOrder
    bool operator==(const Failed&) const = default;
  };

  using Variant = std::variant<Transport, TimedOut, Cancelled, Rejected, UnexpectedMessage, Failed>;

  HandshakeError(Transport v) : v_(std::move(v)) {}
  HandshakeError(TimedOut v) : v_(v) {}
  HandshakeError(Cancelled v) : v_(v) {}
  HandshakeError(Rejected v) : v_(v) {}
  HandshakeError(UnexpectedMessage v) : v_(v) {}
  HandshakeError(Failed v) : v_(v) {}

  static HandshakeError transport(TransportError e) { return Transport{std::move(e)}; }
  static HandshakeError timed_out() { return TimedOut{}; }
  static HandshakeError cancelled() { return Cancelled{}; }
  static HandshakeError rejected(protocol::control::RejectReason reason, std::uint16_t host_version) {
    return Rejected{reason, host_version};
  }
  static HandshakeError unexpected_message() { return UnexpectedMessage{}; }
  // `cause` must outlive the error: pass a string literal.
  static HandshakeError failed(std::string_view cause) { return Failed{cause}; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  std::string text() const;

  bool operator==(const HandshakeError&) const = default;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& out, const HandshakeError& e);

// The causes of Failed that set-up and finish give.
inline constexpr std::string_view kUnsupportedParameters = "unsupported Noise parameters";
inline constexpr std::string_view kCannotSetUp = "cannot set up the handshake";
inline constexpr std::string_view kNotFinished = "the handshake did not finish";
inline constexpr std::string_view kNoStaticKey = "the peer sent no static key";
inline constexpr std::string_view kSmallOrder = "the peer's key is of small order";
inline constexpr std::string_view kHashLength = "unexpected handshake hash length";

// A fresh XX handshake with this side's static secret and the system's
// prologue, ready for its first message. The host is the responder.
base::Result<noise::HandshakeState, HandshakeError> builder_state(std::span<const std::uint8_t, 32> secret,
                                                                  bool responder);

// What a finished handshake settled.
struct Established {
  keys::SessionKeys keys;
  keys::PublicKey peer;
  std::array<std::uint8_t, 32> hash{};  // later the salt of the pairing confirmation key
};

// Takes a handshake whose three messages were written and read; checks, in
// order, that it finished, that the peer's static key is there and not of
// small order, and the hash length, then derives the session keys. The state
// and the split are gone afterwards whatever the outcome.
base::Result<Established, HandshakeError> establish(noise::HandshakeState&& state, bool responder);

}  // namespace transport::secure::handshake

template <>
struct fmt::formatter<transport::secure::handshake::HandshakeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const transport::secure::handshake::HandshakeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
