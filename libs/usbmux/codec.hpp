#pragma once
// The message format of the usbmux service, which lists the iPads and iPhones
// on the cable and opens byte streams to TCP ports on them.
//
// Every message, in both directions, is a 16-byte header followed by an XML
// property list whose root is a dictionary:
//
//    0               4               8               12              16
//   +---------------+---------------+---------------+---------------+----------
//   | length (LE)   | version = 1   | type = 8      | tag           | plist ...
//   +---------------+---------------+---------------+---------------+----------
//   length counts the header too and lies in 16..=262144.
//
// The codec holds no state; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"
#include "transport/stream.hpp"
#include "usbmux/plist.hpp"

namespace usbmux::codec {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kMaxMessageLength = 262144;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kPlistMessage = 8;

inline constexpr const char* kProgName = "Sidewell";
inline constexpr const char* kClientVersion = "sidewell-0.1.2";

// What the host asks of the service.
struct Request {
  struct ListDevices {
    bool operator==(const ListDevices&) const = default;
  };
  struct Listen {
    bool operator==(const Listen&) const = default;
  };
  // Opens a byte stream to `port` on the device; the connection the request
  // was sent on becomes that stream once the service answers Result 0.
  struct Connect {
    std::uint32_t device_id = 0;
    std::uint16_t port = 0;
    bool operator==(const Connect&) const = default;
  };

  std::variant<ListDevices, Listen, Connect> kind;

  Request(ListDevices v) : kind(v) {}
  Request(Listen v) : kind(v) {}
  Request(Connect v) : kind(v) {}

  // MessageType, ProgName, ClientVersionString, then DeviceID and PortNumber
  // for a Connect (the port's two bytes exchanged, as the service expects).
  plist::Dictionary to_dictionary() const;
};

// One device on the cable as the service reports it.
struct Attached {
  std::uint32_t device_id = 0;
  std::string udid;  // the serial number, trimmed
  std::optional<std::uint16_t> product_id;
  std::string connection;  // "USB", "Network", ...; empty when missing

  bool operator==(const Attached&) const = default;
};

// What the service says.
struct Reply {
  struct Result {
    std::uint64_t number = 0;
    bool operator==(const Result&) const = default;
  };
  struct DeviceList {
    std::vector<Attached> devices;
    bool operator==(const DeviceList&) const = default;
  };
  struct Detached {
    std::uint32_t device_id = 0;
    bool operator==(const Detached&) const = default;
  };
  struct Other {
    std::string message_type;
    bool operator==(const Other&) const = default;
  };

  std::variant<Result, DeviceList, Attached, Detached, Other> kind;

  Reply(Result v) : kind(v) {}
  Reply(DeviceList v) : kind(std::move(v)) {}
  Reply(Attached v) : kind(std::move(v)) {}
  Reply(Detached v) : kind(v) {}
  Reply(Other v) : kind(std::move(v)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const Reply&) const = default;
};

// The debugging form: the variant's name and its content in parentheses,
// such as "Result(1)" or "Other(\"Paired\")".
std::string debug_text(const Reply& reply);
std::string debug_text(const Attached& attached);
inline std::ostream& operator<<(std::ostream& out, const Reply& r) { return out << debug_text(r); }

class CodecError {
 public:
  // A complaint about a message that breaks the format.
  struct Malformed {
    std::string complaint;
    bool operator==(const Malformed&) const = default;
  };

  CodecError(base::IoError e) : v_(std::move(e)) {}
  CodecError(Malformed m) : v_(std::move(m)) {}
  static CodecError malformed(std::string complaint) { return Malformed{std::move(complaint)}; }

  const base::IoError* io() const { return std::get_if<base::IoError>(&v_); }
  const Malformed* as_malformed() const { return std::get_if<Malformed>(&v_); }

  // The I/O error's own text, or "malformed usbmux message: {}".
  std::string text() const;
  bool operator==(const CodecError&) const = default;

 private:
  std::variant<base::IoError, Malformed> v_;
};
inline std::ostream& operator<<(std::ostream& out, const CodecError& e) { return out << e.text(); }

struct Message {
  Reply reply;
  std::uint32_t tag = 0;
  std::size_t length = 0;  // bytes the message took, header included
};

// The total length the first 16 bytes announce, or a complaint.
base::Result<std::uint32_t, std::string> message_length(base::ByteSpan header);

// The whole message for a request: header and XML. Fails as the writer does,
// or with "usbmux request too long", both as I/O errors of kind Other.
base::Result<base::Bytes, base::IoError> encode_request(const Request& request, std::uint32_t tag);

// Writes one request with a single write-all.
base::Result<void, base::IoError> write_request(transport::stream::Writer& stream, const Request& request,
                                                std::uint32_t tag);

// Reads exactly one message. The stream ending early or failing is
// CodecError's I/O side; a message that breaks the format is Malformed.
base::Result<Message, CodecError> read_reply(transport::stream::Reader& stream);

// Looks at the front of a buffer holding part of a message, one or several:
// nothing while more bytes are needed, else the first message. The header is
// judged as soon as 16 bytes are there. Errors are always Malformed. The
// caller drops `length` bytes from the front before the next call.
base::Result<std::optional<Message>, CodecError> parse_message(base::ByteSpan bytes);

// The steps of parse_message, exposed for their tests.
base::Result<Reply, std::string> parse_reply(const plist::Dictionary& dict);
std::optional<Attached> parse_attached(const plist::Dictionary& dict);
std::optional<std::uint32_t> device_id(const plist::Dictionary& dict);

}  // namespace usbmux::codec
