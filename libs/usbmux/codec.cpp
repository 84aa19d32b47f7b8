/*
 * Turns requests into framed property lists and framed bytes back into typed replies. Going out, a
 * Request becomes a dictionary, then XML, then a header and body that are written together. Coming
 * in, read_reply collects one message from a stream and hands it to parse_message, which can also
 * be used directly on a buffer that is filled bit by bit. Both check the header through
 * message_length before they touch the payload, and parse_reply then picks the reply variant.
 * Stream failures stay I/O errors, while format complaints become Malformed.
 */
#include "usbmux/codec.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/quoted.hpp"

namespace usbmux::codec {

namespace {

// Service text inside our lines is escaped and cut to this many characters.
constexpr std::size_t kPeerTextLimit = 64;

// The caller must make sure that four bytes exist at `at`. Shifting makes the result independent
// of the host's byte order, and the casts come first because a byte promoted to int could overflow
// when shifted by 24. The bytes cb 01 00 00 give 0x1cb, which is 459.
std::uint32_t le32(base::ByteSpan b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_le32(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An integer that is not negative and at most `max`.
std::optional<std::uint64_t> unsigned_at_most(const plist::Value* v, std::uint64_t max) {
  // Null is accepted so that the result of a dictionary's find can be passed in directly.
  if (v == nullptr) return std::nullopt;
  const auto* i = v->get<plist::Integer>();
  // The sign is kept apart from the magnitude, so -1 has to be refused by its flag. Checking the
  // limit here lets callers narrow the result without losing bits.
  if (i == nullptr || i->negative || i->magnitude > max) return std::nullopt;
  return i->magnitude;
}

// The result is a view into the argument and lives no longer than it. Text made up of nothing but
// spaces comes back empty.
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts 1 to 64 hexadecimal digits or hyphens. Spaces are refused, so the text must be trimmed
// first.
bool is_serial(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The visitor has one overload per alternative, so a new request kind does not compile until it
// gets a name here.
const char* message_type(const Request& r) {
  struct Visit {
    const char* operator()(const Request::ListDevices&) const { return "ListDevices"; }
    const char* operator()(const Request::Listen&) const { return "Listen"; }
    const char* operator()(const Request::Connect&) const { return "Connect"; }
  };
  return std::visit(Visit{}, r.kind);
}

// A read may deliver fewer bytes than asked for, so `done` keeps the position across calls and
// interruptions. An empty `out` succeeds without touching the stream, as happens for the payload
// of a message of length 16.
base::Result<void, base::IoError> read_exact(transport::stream::Reader& stream, base::MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = stream.read(out.subspan(done));
    if (!n.ok()) {
      if (n.error().kind == base::IoKind::Interrupted) continue;
      return base::Err{std::move(n).error()};
    }
    if (*n == 0) return base::Err{base::IoError{base::IoKind::UnexpectedEof, "the stream ended in the middle of a message"}};
    done += *n;
  }
  return base::ok;
}

}  // namespace

plist::Dictionary Request::to_dictionary() const {
  plist::Dictionary d;
  d.set("MessageType", plist::Value(message_type(*this)));
  d.set("ProgName", plist::Value(kProgName));
  d.set("ClientVersionString", plist::Value(kClientVersion));
  if (const auto* c = std::get_if<Connect>(&kind)) {
    d.set("DeviceID", plist::Value(plist::Integer::of_unsigned(c->device_id)));
    // The port in network byte order, read back as a little-endian number.
    auto swapped = static_cast<std::uint16_t>((c->port >> 8) | (c->port << 8));
    d.set("PortNumber", plist::Value(plist::Integer::of_unsigned(swapped)));
  }
  return d;
}

std::string debug_text(const Attached& a) {
  // The udid is quoted without a limit because parse_attached admits at most 64 characters; the
  // connection text has no such check and is cut here.
  return fmt::format("Attached {{ device_id: {}, udid: {}, product_id: {}, connection: {} }}", a.device_id,
                     base::quoted(a.udid),
                     a.product_id ? fmt::format("Some({})", *a.product_id) : std::string("None"),
                     base::quoted(a.connection, kPeerTextLimit));
}

std::string debug_text(const Reply& reply) {
  struct Visit {
    std::string operator()(const Reply::Result& r) const { return fmt::format("Result({})", r.number); }
    std::string operator()(const Reply::DeviceList& l) const {
      std::string items;
      for (const auto& a : l.devices) {
        if (!items.empty()) items += ", ";
        items += debug_text(a);
      }
      return fmt::format("DeviceList([{}])", items);
    }
    std::string operator()(const Attached& a) const { return fmt::format("Attached({})", debug_text(a)); }
    std::string operator()(const Reply::Detached& d) const { return fmt::format("Detached({})", d.device_id); }
    std::string operator()(const Reply::Other& o) const {
      return fmt::format("Other({})", base::quoted(o.message_type, kPeerTextLimit));
    }
  };
  return std::visit(Visit{}, reply.kind);
}

std::string CodecError::text() const {
  if (const auto* e = io()) return e->text;
  return fmt::format("malformed usbmux message: {}", std::get<Malformed>(v_).complaint);
}

base::Result<std::uint32_t, std::string> message_length(base::ByteSpan header) {
  if (header.size() < kHeaderSize) {
    return base::Err{fmt::format("header of {} bytes (16 expected)", header.size())};
  }
  std::uint32_t length = le32(header, 0);
  std::uint32_t version = le32(header, 4);
  std::uint32_t type = le32(header, 8);
  // The lower bound keeps the later subtraction of the header size from wrapping around, and the
  // upper one caps what read_reply allocates. Length is judged before version and type, so a
  // header with several faults is reported by its length.
  if (length < kHeaderSize || length > kMaxMessageLength) {
    return base::Err{fmt::format("length {} outside {}..={}", length, kHeaderSize, kMaxMessageLength)};
  }
  if (version != kVersion || type != kPlistMessage) {
    return base::Err{
        fmt::format("version {}, message type {} (only property lists are expected)", version, type)};
  }
  return length;
}

base::Result<base::Bytes, base::IoError> encode_request(const Request& request, std::uint32_t tag) {
  auto xml = plist::write(plist::Value(request.to_dictionary()));
  if (!xml.ok()) return base::Err{base::IoError{base::IoKind::Other, std::move(xml).error()}};
  // The header size is taken off first so that the sum written into the 32-bit length field cannot
  // overflow.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() - kHeaderSize;
  if (xml->size() > kLimit) return base::Err{base::IoError{base::IoKind::Other, "usbmux request too long"}};
  base::Bytes out;
  out.reserve(kHeaderSize + xml->size());
  put_le32(out, static_cast<std::uint32_t>(xml->size() + kHeaderSize));
  put_le32(out, kVersion);
  put_le32(out, kPlistMessage);
  put_le32(out, tag);
  auto body = base::as_bytes(*xml);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Result<void, base::IoError> write_request(transport::stream::Writer& stream, const Request& request,
                                                std::uint32_t tag) {
  // Encoding finishes before the stream is used, so a request that cannot be encoded leaves
  // nothing half written.
  auto bytes = encode_request(request, tag);
  if (!bytes.ok()) return base::Err{std::move(bytes).error()};
  return transport::stream::write_all(stream, *bytes);
}

base::Result<Message, CodecError> read_reply(transport::stream::Reader& stream) {
  // Asking for the header alone, then for exactly the announced rest, leaves later bytes in the
  // stream. After a Connect is accepted, those bytes belong to the device's own stream.
  base::Bytes buffer(kHeaderSize);
  if (auto r = read_exact(stream, buffer); !r.ok()) return base::Err{CodecError(std::move(r).error())};
  auto length = message_length(buffer);
  if (!length.ok()) return base::Err{CodecError::malformed(std::move(length).error())};
  // Resizing keeps the 16 header bytes in front, since parse_message expects the whole message and
  // reads the header again.
  buffer.resize(*length);
  if (auto r = read_exact(stream, base::MutableByteSpan(buffer).subspan(kHeaderSize)); !r.ok()) {
    return base::Err{CodecError(std::move(r).error())};
  }
  auto parsed = parse_message(buffer);
  if (!parsed.ok()) return base::Err{std::move(parsed).error()};
  // The buffer holds exactly the announced length, so this guards the double dereference below,
  // which unwraps the result and then the optional.
  if (!parsed->has_value()) return base::Err{CodecError::malformed("message shorter than its header says")};
  return std::move(**parsed);
}

base::Result<std::optional<Message>, CodecError> parse_message(base::ByteSpan bytes) {
  if (bytes.size() < kHeaderSize) return std::optional<Message>();
  auto length = message_length(bytes.first(kHeaderSize));
  if (!length.ok()) return base::Err{CodecError::malformed(std::move(length).error())};
  if (bytes.size() < *length) return std::optional<Message>();
  // The payload is cut at the announced length, because what follows in the buffer may already be
  // the next message.
  auto value = plist::read(base::as_chars(bytes.subspan(kHeaderSize, *length - kHeaderSize)));
  if (!value.ok()) return base::Err{CodecError::malformed(std::move(value).error())};
  // The pointer refers into `value`, which therefore has to stay alive until parse_reply has
  // returned.
  const auto* dict = value->get<plist::Dictionary>();
  if (dict == nullptr) return base::Err{CodecError::malformed("not a dictionary")};
  auto reply = parse_reply(*dict);
  if (!reply.ok()) return base::Err{CodecError::malformed(std::move(reply).error())};
  return std::optional<Message>(Message{std::move(*reply), le32(bytes, 12), *length});
}

base::Result<Reply, std::string> parse_reply(const plist::Dictionary& dict) {
  using Complaint = base::Err<std::string>;
  // This comes first because a list reply is recognised by its key and needs no MessageType.
  if (const auto* list = dict.find("DeviceList")) {
    const auto* array = list->get<plist::Array>();
    if (array == nullptr) return Complaint{"DeviceList is not an array"};
    Reply::DeviceList out;
    for (const auto& item : *array) {
      const auto* entry = item.get<plist::Dictionary>();
      // Unusable entries are skipped so that one odd device does not hide the others. A lone
      // Attached message with the same defect is a complaint instead.
      if (entry == nullptr) continue;
      if (auto a = parse_attached(*entry)) out.devices.push_back(std::move(*a));
    }
    return Reply(std::move(out));
  }
  const auto* type_value = dict.find("MessageType");
  const auto* type = type_value ? type_value->get<std::string>() : nullptr;
  if (type == nullptr) return Complaint{"no MessageType"};
  if (*type == "Attached") {
    auto a = parse_attached(dict);
    if (!a) return Complaint{"Attached without a device"};
    return Reply(std::move(*a));
  }
  if (*type == "Detached") {
    auto id = device_id(dict);
    if (!id) return Complaint{"Detached without a DeviceID"};
    return Reply(Reply::Detached{*id});
  }
  if (*type == "Result") {
    auto number = unsigned_at_most(dict.find("Number"), std::numeric_limits<std::uint64_t>::max());
    if (!number) return Complaint{"Result without a Number"};
    return Reply(Reply::Result{*number});
  }
  // An unknown type is passed on by name rather than refused, so the caller can decide what to do
  // with it.
  return Reply(Reply::Other{*type});
}

std::optional<Attached> parse_attached(const plist::Dictionary& dict) {
  const auto* props_value = dict.find("Properties");
  const auto* props = props_value ? props_value->get<plist::Dictionary>() : nullptr;
  if (props == nullptr) return std::nullopt;
  auto id = device_id(dict);
  // The inner number is used when the outer one is missing and also when it is unusable:
  // 4294967296 outside and 9 inside gives 9.
  if (!id) id = device_id(*props);
  if (!id) return std::nullopt;
  const auto* serial_value = props->find("SerialNumber");
  const auto* serial = serial_value ? serial_value->get<std::string>() : nullptr;
  if (serial == nullptr) return std::nullopt;
  std::string_view udid = trim_space(*serial);
  if (!is_serial(udid)) return std::nullopt;
  Attached out;
  out.device_id = *id;
  out.udid = std::string(udid);
  // The product is optional, so a value such as 70000 leaves the field empty and the device is
  // still accepted.
  if (auto product = unsigned_at_most(props->find("ProductID"), 65535)) {
    out.product_id = static_cast<std::uint16_t>(*product);
  }
  const auto* connection_value = props->find("ConnectionType");
  if (const auto* connection = connection_value ? connection_value->get<std::string>() : nullptr) {
    out.connection = *connection;
  }
  return out;
}

std::optional<std::uint32_t> device_id(const plist::Dictionary& dict) {
  auto id = unsigned_at_most(dict.find("DeviceID"), std::numeric_limits<std::uint32_t>::max());
  if (!id) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

}  // namespace usbmux::codec
