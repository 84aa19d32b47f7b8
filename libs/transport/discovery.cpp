/*
 * Answers discovery queries over UDP and supplies what goes with that: encoded answers, cleaned-up
 * names and the list of broadcast addresses. Responder::run encodes both answers once, then loops:
 * it reads a datagram, picks an answer by the four magic bytes, takes a token from that answer's
 * RateLimiter and sends to the address the query came from. broadcast_targets reads the system's
 * interfaces and leaves the choice of addresses to broadcast_targets_from, which makes no system
 * calls of its own.
 */
#include "transport/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "base/utf8.hpp"
#include "transport/detail/wire.hpp"

namespace transport::discovery {
namespace {

constexpr std::size_t kQueryBytes = 6;

std::uint32_t v4_bits(const net::IpAddr& ip) {
  const auto b = ip.bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

net::IpAddr v4_from_bits(std::uint32_t bits) {
  return net::IpAddr::v4(static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                         static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits));
}

// The address part of an IPv4 interface address the system lists.
std::optional<net::IpAddr> v4_of(const sockaddr* sa) {
  // getifaddrs can leave an address pointer null and also lists other families, so both are ruled
  // out before the data is read as a sockaddr_in.
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  auto a = net::SocketAddr::from_sockaddr(sa, sizeof(sockaddr_in));
  if (!a) return std::nullopt;
  return a->ip;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Walks the tag from dash to dash: the first part is 2 or 3 letters, later ones are 1 to 8 letters
// or digits. For en-US the parts are en and US. A trailing dash, as in en-, leaves an empty last
// part, which is refused.
std::optional<HostLanguage> HostLanguage::parse(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > 35) return std::nullopt;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t dash = tag.find('-', start);
    const std::string_view part =
        tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (first) {
      if (part.size() < 2 || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_ascii_letter))
        return std::nullopt;
    } else if (part.empty() || part.size() > 8 ||
               !std::all_of(part.begin(), part.end(),
                            [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); })) {
      return std::nullopt;
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
    first = false;
  }
  return HostLanguage(std::string(tag));
}

// en_US becomes en-US and parses. A locale with an encoding, such as en_US.UTF-8, gives none,
// because the dot is neither a letter nor a digit.
std::optional<HostLanguage> HostLanguage::from_system(std::string_view locale) {
  std::string tag(base::utf8::trim_white_space(locale));
  std::replace(tag.begin(), tag.end(), '_', '-');
  return parse(tag);
}

base::Result<base::Bytes, ProtocolError> encode_reply(const HostAnnouncement& a) {
  SW_TRY_VOID(detail::check_name(a.host_name, "host name"));
  if (a.control_port == 0 && a.stream_port == 0) return base::Err{detail::invalid_field("host ports")};
  base::Bytes out;
  // 4 + 2 + 8 + 2 + 2 + 1 = 19 bytes come before the name.
  out.reserve(19 + a.host_name.size());
  base::ByteWriter w(out);
  w.text("SWDR").u16(kVersion).u64(a.host_id).u16(a.control_port).u16(a.stream_port);
  w.u8(static_cast<std::uint8_t>(a.host_name.size())).text(a.host_name);
  return out;
}

// Has no failure case: a missing os goes out as 0 and a missing language as length 0, which leaves
// 16 bytes.
base::Bytes encode_details(std::uint64_t host_id, const HostDetails& details) {
  // A tag longer than 255 bytes cannot come out of HostLanguage::parse.
  const std::string_view language = details.language ? details.language->tag() : std::string_view();
  base::Bytes out;
  out.reserve(16 + language.size());
  base::ByteWriter w(out);
  w.text("SWDI").u16(kVersion).u64(host_id);
  // The code travels plus one, so 0 says "not given".
  w.u8(details.os ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*details.os) + 1) : 0);
  w.u8(static_cast<std::uint8_t>(language.size())).text(language);
  return out;
}

// This is 64-bit FNV-1a, so a name gives the same id on each run, though two names can share one.
// The product wraps modulo 2^64.
std::uint64_t host_id_from_name(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : name) {
    // Where char is signed, a byte of 0x80 or more would be sign-extended without the cast and
    // change the id.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string sanitize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::utf8::Cursor cursor(text);
  while (auto cp = cursor.next()) {
    if (!cp->valid)
      base::utf8::append(out, base::utf8::kReplacement);
    else if (base::utf8::is_control(cp->value))
      out.push_back(' ');
    else
      out.append(text.substr(cp->offset, cp->length));
  }
  return out;
}

// The order matters. Control characters first become spaces, so those at the ends are trimmed too;
// the cut keeps to character boundaries and may leave a space at the new end, hence the second
// trim.
std::string sanitize_host_name(std::string_view name) {
  const std::string clean = sanitize_text(name);
  std::string_view kept = base::utf8::trim_white_space(clean);
  if (kept.size() > kMaxNameBytes) kept = base::utf8::trim_white_space(base::utf8::cut_at_boundary(kept, kMaxNameBytes));
  return kept.empty() ? std::string(kFallbackHostName) : std::string(kept);
}

std::vector<net::SocketAddr> broadcast_targets_from(std::uint16_t port,
                                                       const std::vector<InterfaceAddress>& interfaces) {
  std::vector<net::SocketAddr> targets{{net::IpAddr::v4(255, 255, 255, 255), port}};
  for (const auto& entry : interfaces) {
    if (!entry.address.is_v4() || (v4_bits(entry.address) >> 24) == 127) continue;
    // An interface whose state is unknown is treated as up.
    if (entry.up.has_value() && !*entry.up) continue;
    net::IpAddr target = entry.address;
    if (entry.broadcast && entry.broadcast->is_v4() && v4_bits(*entry.broadcast) != 0) {
      target = *entry.broadcast;
    } else {
      // A /31 or /32 has no broadcast address of its own.
      if (!entry.netmask || !entry.netmask->is_v4()) continue;
      const std::uint32_t mask = v4_bits(*entry.netmask);
      if (std::popcount(mask) >= 31) continue;
      target = v4_from_bits(v4_bits(entry.address) | ~mask);
    }
    const net::SocketAddr address{target, port};
    // Two addresses in one subnet share a broadcast address, which must be listed once.
    if (std::find(targets.begin(), targets.end(), address) == targets.end()) targets.push_back(address);
  }
  return targets;
}

std::vector<net::SocketAddr> broadcast_targets(std::uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return broadcast_targets_from(port, {});
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const auto address = v4_of(i->ifa_addr);
    if (!address) continue;
    InterfaceAddress entry{*address, v4_of(i->ifa_netmask), std::nullopt, std::nullopt};
    // The field holds a broadcast address just when this flag is set; on a point-to-point link it
    // can hold the peer's address.
    if ((i->ifa_flags & IFF_BROADCAST) != 0) entry.broadcast = v4_of(i->ifa_broadaddr);
    entry.up = (i->ifa_flags & IFF_UP) != 0;
    interfaces.push_back(entry);
  }
  return broadcast_targets_from(port, interfaces);
}

// A token bucket: elapsed time adds tokens up to kBurst, and a time before the last one adds none.
// Fractions are kept, so a refusal at 0.4 tokens loses nothing towards the next try.
bool RateLimiter::try_take(std::chrono::steady_clock::time_point now) {
  const std::chrono::duration<double> elapsed = now > updated_ ? now - updated_ : now - now;
  tokens_ = std::min(tokens_ + kPerSecond * elapsed.count(), kBurst);
  updated_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

base::Result<Responder, base::IoError> Responder::bind(const net::SocketAddr& address) {
  auto socket = udp::UdpSocket::bind(address);
  if (!socket) return base::Err{std::move(socket).error()};
  // Without a timeout, run would block in recv_from on a quiet network and not get back to its
  // stop test.
  SW_TRY_VOID(socket->set_read_timeout(std::chrono::microseconds(kReadTimeout)));
  return Responder(std::move(*socket));
}

base::Result<net::SocketAddr, base::IoError> Responder::local_addr() const {
  return socket_.local_addr();
}

base::Result<void, ProtocolError> Responder::run(const HostAnnouncement& announcement,
                                                 const HostDetails& details, const StopTest& stop,
                                                 const Clock& clock) {
  auto reply = encode_reply(announcement);
  if (!reply) return base::Err{std::move(reply).error()};
  const base::Bytes answer_details = encode_details(announcement.host_id, details);

  const auto start = clock();
  // Separate limits keep a flood of one kind of query from using up the answers to the other.
  RateLimiter reply_limit(start);
  RateLimiter details_limit(start);
  // One byte more than a query, so that a longer datagram fails the length
  // test instead of passing as its first six bytes.
  std::array<std::uint8_t, kQueryBytes + 1> buffer{};
  while (!stop()) {
    auto got = socket_.recv_from(buffer);
    if (!got || got->first != kQueryBytes) continue;
    const std::string_view magic = base::as_chars(base::ByteSpan(buffer).first(4));
    RateLimiter* limit = nullptr;
    const base::Bytes* answer = nullptr;
    if (magic == "SWDQ") {
      limit = &reply_limit;
      answer = &*reply;
    } else if (magic == "SWDD") {
      limit = &details_limit;
      answer = &answer_details;
    } else {
      continue;
    }
    // A query over the limit is dropped without a reply. Datagrams of the wrong length or magic
    // have been skipped by now and cost no token.
    if (!limit->try_take(clock())) continue;
    (void)socket_.send_to(*answer, got->second);
  }
  return base::ok;
}

}  // namespace transport::discovery
