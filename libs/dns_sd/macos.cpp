/*
 * Advertises and browses by driving DNS-SD references on the calling thread. turn() polls their
 * sockets and lets the library run the reply callbacks, which only write into a context that
 * advertise() or browse() inspects after the turn. A browse keeps one reference for the service
 * type and one per instance, first resolving it to a host and port, then querying that host's
 * addresses until the deadline. The library holds raw pointers to the contexts, so they live on
 * the heap and keep their address when their owners move.
 */
#include "dns_sd/macos.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/utf8.hpp"

namespace dns_sd::macos {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Avahi's compatibility library warns on stderr at every call unless told not
// to. Set before main so no thread can be reading the environment yet.
[[maybe_unused]] const bool kQuietLibrary = [] {
  // The final 0 keeps a value the user has already set.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  return true;
}();

constexpr const char* kDomain = "local";

// Names reach the C interface through c_str(), where an embedded NUL would silently cut them
// short.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

DnsSdError refused(std::string_view who, std::string_view what, DNSServiceErrorType code) {
  return DnsSdError::other(fmt::format("{} refused {} (DNS-SD error {})", who, what, code));
}

void DNSSD_API register_reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType code, const char*,
                              const char*, const char*, void* context) {
  auto* answer = static_cast<MacRegistration::Answer*>(context);
  // The first reply decides; advertise() reads the code only once arrived is set.
  if (answer->arrived) return;
  answer->arrived = true;
  answer->code = code;
}

void DNSSD_API browse_reply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType code,
                            const char* name, const char*, const char*, void* context) {
  auto* browse = static_cast<BrowseContext*>(context);
  if (code != kDNSServiceErr_NoError) {
    // The first error is kept, and browse() looks at it after each turn.
    if (!browse->error) browse->error = code;
    return;
  }
  if (name == nullptr || !base::utf8::is_valid(name)) return;
  auto at = std::find(browse->names.begin(), browse->names.end(), name);
  if (flags & kDNSServiceFlagsAdd) {
    // A service may be announced once per interface, so a repeated name is ignored, as is a new
    // one when 32 are held.
    if (at == browse->names.end() && browse->names.size() < kMaxNames) browse->names.emplace_back(name);
  } else if (at != browse->names.end()) {
    // This affects only names not yet taken up by browse(); an operation already started for the
    // name carries on.
    browse->names.erase(at);
  }
}

void DNSSD_API resolve_reply(DNSServiceRef, DNSServiceFlags, std::uint32_t, DNSServiceErrorType code,
                             const char*, const char* host_target, std::uint16_t port_network_order,
                             std::uint16_t txt_len, const unsigned char* txt, void* context) {
  auto* slot = static_cast<std::optional<Resolved>*>(context);
  // The first usable answer wins. A filled slot is also the signal for browse() to move on to the
  // address query, so failed replies leave it empty.
  if (code != kDNSServiceErr_NoError || host_target == nullptr || slot->has_value()) return;
  if (!base::utf8::is_valid(host_target)) return;
  Resolved r;
  r.host_target = host_target;
  if (txt != nullptr) r.txt = parse_txt(base::ByteSpan(txt, txt_len));
  // From here on ports are in host byte order.
  r.port = ntohs(port_network_order);
  *slot = std::move(r);
}

void DNSSD_API address_reply(DNSServiceRef, DNSServiceFlags flags, std::uint32_t, DNSServiceErrorType code,
                             const char*, std::uint16_t rrtype, std::uint16_t, std::uint16_t rdlen,
                             const void* rdata, std::uint32_t, void* context) {
  auto* found = static_cast<AddressContext*>(context);
  if (code != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd)) return;
  // An A record holds exactly four bytes; the length is checked before they are read.
  if (rrtype != kDNSServiceType_A || rdlen != 4 || rdata == nullptr) return;
  const auto* b = static_cast<const std::uint8_t*>(rdata);
  // The bytes arrive most significant first: 127, 0, 0, 1 becomes 0x7F000001.
  const std::uint32_t address = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                std::uint32_t{b[2]} << 8 | b[3];
  auto& list = found->addresses;
  if (std::find(list.begin(), list.end(), address) == list.end() && list.size() < kMaxAddresses)
    list.push_back(address);
}

}  // namespace

const DnsSdApi& system_api() {
  // The initialisers are positional and must follow the field order of DnsSdApi.
  static const DnsSdApi api{
      &DNSServiceRegister, &DNSServiceBrowse,        &DNSServiceResolve,     &DNSServiceQueryRecord,
      &DNSServiceRefSockFD, &DNSServiceProcessResult, &DNSServiceRefDeallocate,
  };
  return api;
}

Operation& Operation::operator=(Operation&& other) noexcept {
  if (this != &other) {
    // The reference held so far is released before the new one is taken over. The source is left
    // null, so just one of the two deallocates.
    release();
    api_ = other.api_;
    ref_ = std::exchange(other.ref_, nullptr);
  }
  return *this;
}

void Operation::release() {
  // The member is cleared as it is handed over, so a second release() or the destructor does
  // nothing.
  if (ref_ != nullptr) api_->deallocate(std::exchange(ref_, nullptr));
}

Result<bool> turn(const DnsSdApi& api, std::span<const DNSServiceRef> refs,
                  SteadyClock::time_point deadline) {
  const auto now = SteadyClock::now();
  // False means the deadline has passed. A poll that merely times out still answers true, and the
  // caller's next turn ends here.
  if (now >= deadline) return false;
  if (refs.empty()) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::vector<pollfd> fds;
  fds.reserve(refs.size());
  for (DNSServiceRef ref : refs) fds.push_back({api.sock_fd(ref), POLLIN, 0});

  // Rounded up, because 0.4 ms left would otherwise become a timeout of 0 and the caller would
  // spin until the deadline.
  const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  const int timeout_ms = static_cast<int>(std::clamp<long long>(left_ms, 1, INT_MAX));
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0) {
    // A signal is no failure: the caller turns again and the time left is worked out afresh.
    if (errno == EINTR) return true;
    return base::Err{DnsSdError::os(errno)};
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Only references with something pending are processed, since processing an idle one would
    // block. Error and hang-up events count too, so a lost connection shows up as an error code.
    if (fds[i].revents == 0) continue;
    // The reply callbacks run inside this call. They must not deallocate references, because the
    // rest of refs is still to be visited.
    const DNSServiceErrorType code = api.process_result(refs[i]);
    if (code != kDNSServiceErr_NoError)
      return base::Err{DnsSdError::other(
          fmt::format("the DNS-SD responder stopped an operation (DNS-SD error {})", code))};
  }
  return true;
}

Result<std::unique_ptr<Registration>> MacDnsSd::advertise(const Advertisement& ad) {
  if (has_nul(ad.instance) || has_nul(ad.service_type))
    return base::Err{DnsSdError::invalid_input("a NUL in a name")};
  auto txt = encode_txt(ad.txt);
  if (!txt.ok()) return base::Err{std::move(txt).error()};

  auto answer = std::make_unique<MacRegistration::Answer>();
  DNSServiceRef ref = nullptr;
  // The port goes out in network byte order. The answer's address is stored by the library as the
  // callback context, so it must outlive the reference.
  const DNSServiceErrorType code = api_->register_service(
      &ref, 0, 0, ad.instance.c_str(), ad.service_type.c_str(), kDomain, nullptr, htons(ad.port),
      static_cast<std::uint16_t>(txt->size()), txt->empty() ? nullptr : txt->data(), &register_reply,
      answer.get());
  if (code != kDNSServiceErr_NoError || ref == nullptr) {
    if (ref != nullptr) api_->deallocate(ref);
    return base::Err{refused("DNSServiceRegister", ad.full_name(), code)};
  }
  // Declared after answer, so on an early return the reference is released while its context still
  // exists.
  Operation op(api_, ref);

  const auto deadline = SteadyClock::now() + register_wait_;
  const DNSServiceRef refs[] = {ref};
  while (!answer->arrived) {
    auto go_on = turn(*api_, refs, deadline);
    if (!go_on.ok()) return base::Err{std::move(go_on).error()};
    if (!*go_on) break;
  }
  // Silence until the deadline is not an error: the registration is kept alive and handed out as
  // unconfirmed.
  if (!answer->arrived)
    return std::unique_ptr<Registration>(std::make_unique<MacRegistration>(std::move(op), std::move(answer), false));
  if (answer->code != kDNSServiceErr_NoError)
    return base::Err{refused("the responder", ad.full_name(), answer->code)};
  return std::unique_ptr<Registration>(std::make_unique<MacRegistration>(std::move(op), std::move(answer), true));
}

// An empty result means this instance is skipped; the browse itself goes on.
std::optional<LiveOperation> MacDnsSd::start_resolve(const std::string& name,
                                                     const std::string& service_type) {
  if (has_nul(name)) return std::nullopt;
  auto slot = std::make_unique<std::optional<Resolved>>();
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType code =
      api_->resolve(&ref, 0, 0, name.c_str(), service_type.c_str(), kDomain, &resolve_reply, slot.get());
  if (code != kDNSServiceErr_NoError || ref == nullptr) {
    if (ref != nullptr) api_->deallocate(ref);
    return std::nullopt;
  }
  return LiveOperation{Operation(api_, ref), Step{Step::Resolve{name, std::move(slot)}}};
}

// Called once the slot is filled. The TXT pairs are moved out of it only on success, and the
// caller then replaces or erases the resolve step.
std::optional<LiveOperation> MacDnsSd::start_address(Step::Resolve& resolve) {
  Resolved& r = **resolve.slot;
  if (r.port == 0 || has_nul(r.host_target)) return std::nullopt;
  auto found = std::make_unique<AddressContext>();
  DNSServiceRef ref = nullptr;
  const DNSServiceErrorType code =
      api_->query_record(&ref, 0, 0, r.host_target.c_str(), kDNSServiceType_A, kDNSServiceClass_IN,
                         &address_reply, found.get());
  if (code != kDNSServiceErr_NoError || ref == nullptr) {
    if (ref != nullptr) api_->deallocate(ref);
    return std::nullopt;
  }
  return LiveOperation{Operation(api_, ref),
                       Step{Step::Address{resolve.name, std::move(r.txt), r.port, std::move(found)}}};
}

Result<std::vector<FoundService>> MacDnsSd::browse(std::string_view service_type,
                                                   std::chrono::milliseconds duration) {
  // Taken first, so the time spent starting the browse counts towards the duration.
  const auto deadline = SteadyClock::now() + duration;
  if (has_nul(service_type)) return base::Err{DnsSdError::invalid_input("a NUL in a name")};
  const std::string type(service_type);

  auto context = std::make_unique<BrowseContext>();
  DNSServiceRef browse_ref = nullptr;
  const DNSServiceErrorType code =
      api_->browse(&browse_ref, 0, 0, type.c_str(), kDomain, &browse_reply, context.get());
  if (code != kDNSServiceErr_NoError || browse_ref == nullptr) {
    if (browse_ref != nullptr) api_->deallocate(browse_ref);
    return base::Err{refused("DNSServiceBrowse", type, code)};
  }
  Operation browse_op(api_, browse_ref);

  std::vector<LiveOperation> ops;
  // Names already tried, so each is resolved at most once per browse, even if starting the resolve
  // failed.
  std::vector<std::string> taken;
  std::vector<DNSServiceRef> refs;
  for (;;) {
    for (const std::string& name : context->names) {
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      if (ops.size() >= kMaxOperations) continue;  // looked at again on the next pass
      taken.push_back(name);
      if (auto op = start_resolve(name, type)) ops.push_back(std::move(*op));
    }

    for (auto it = ops.begin(); it != ops.end();) {
      auto* resolve = std::get_if<Step::Resolve>(&it->step.what);
      if (resolve == nullptr || !resolve->slot->has_value()) {
        ++it;
        continue;
      }
      // The resolve has served its purpose; releasing it first means an entry never holds two
      // references. Its name and slot stay usable until the entry is overwritten.
      it->op.release();
      if (auto next = start_address(*resolve)) {
        *it = std::move(*next);
        ++it;
      } else {
        it = ops.erase(it);
      }
    }

    // Rebuilt on each pass, because the steps above may have added, replaced or erased operations.
    refs.clear();
    refs.push_back(browse_op.ref());
    for (const auto& live : ops) refs.push_back(live.op.ref());
    auto go_on = turn(*api_, refs, deadline);
    if (!go_on.ok() || !*go_on) break;  // a failed turn ends the browse with what it found
    // An error reported by the callback fails the whole browse and discards what was found.
    if (context->error)
      return base::Err{refused("the browse for", type, *context->error)};
  }

  browse_op.release();
  std::vector<FoundService> results;
  for (auto& live : ops) {
    live.op.release();
    auto* address = std::get_if<Step::Address>(&live.step.what);
    // Still resolving at the deadline, so there is no address to report.
    if (address == nullptr) continue;
    for (std::uint32_t ip : address->context->addresses) {
      const SocketAddressV4 at{ip, address->port};
      const bool seen = std::any_of(results.begin(), results.end(),
                                    [&](const FoundService& f) { return f.address == at; });
      if (seen || results.size() >= kMaxResults) continue;
      results.push_back(FoundService{address->name, address->txt, at});
    }
  }
  return results;
}

}  // namespace dns_sd::macos

namespace dns_sd {

std::shared_ptr<ServiceDiscovery> system() {
  // Created on the first call and shared by later callers; its methods keep their working state in
  // locals.
  static const std::shared_ptr<ServiceDiscovery> shared = std::make_shared<macos::MacDnsSd>();
  return shared;
}

}  // namespace dns_sd
