#pragma once
// The system DNS-SD service through its C interface (dns_sd.h). Every request
// is driven on the calling thread by polling its socket until a deadline; the
// library never calls back on a thread of its own.
//
// The C calls go through a table of function pointers so tests can put a
// scripted service in place of the system's.

#include <dns_sd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dns_sd/service.hpp"

namespace dns_sd::macos {

struct DnsSdApi {
  DNSServiceErrorType (*register_service)(DNSServiceRef*, DNSServiceFlags, std::uint32_t interface_index,
                                          const char* name, const char* regtype, const char* domain,
                                          const char* host, std::uint16_t port_network_order,
                                          std::uint16_t txt_len, const void* txt,
                                          DNSServiceRegisterReply, void* context);
  DNSServiceErrorType (*browse)(DNSServiceRef*, DNSServiceFlags, std::uint32_t interface_index,
                                const char* regtype, const char* domain, DNSServiceBrowseReply,
                                void* context);
  DNSServiceErrorType (*resolve)(DNSServiceRef*, DNSServiceFlags, std::uint32_t interface_index,
                                 const char* name, const char* regtype, const char* domain,
                                 DNSServiceResolveReply, void* context);
  // Addresses are looked up as A records: every implementation of the
  // interface has this call, unlike the newer address lookup.
  DNSServiceErrorType (*query_record)(DNSServiceRef*, DNSServiceFlags, std::uint32_t interface_index,
                                      const char* fullname, std::uint16_t rrtype, std::uint16_t rrclass,
                                      DNSServiceQueryRecordReply, void* context);
  int (*sock_fd)(DNSServiceRef);
  DNSServiceErrorType (*process_result)(DNSServiceRef);
  void (*deallocate)(DNSServiceRef);
};

// The table over the system library.
const DnsSdApi& system_api();

inline constexpr std::size_t kMaxNames = 32;
inline constexpr std::size_t kMaxOperations = 64;
inline constexpr std::size_t kMaxAddresses = 32;
inline constexpr std::size_t kMaxResults = 32;

// One live request; the reference is released when the operation goes.
class Operation {
 public:
  Operation(const DnsSdApi* api, DNSServiceRef ref) : api_(api), ref_(ref) {}
  Operation(Operation&& other) noexcept : api_(other.api_), ref_(std::exchange(other.ref_, nullptr)) {}
  Operation& operator=(Operation&& other) noexcept;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() { release(); }

  DNSServiceRef ref() const { return ref_; }
  void release();

 private:
  const DnsSdApi* api_;
  DNSServiceRef ref_;
};

struct Resolved {
  std::string host_target;
  TxtPairs txt;
  std::uint16_t port = 0;  // host byte order
};

struct BrowseContext {
  std::vector<std::string> names;
  std::optional<DNSServiceErrorType> error;
};

struct AddressContext {
  std::vector<std::uint32_t> addresses;  // host byte order
};

struct Step {
  struct Resolve {
    std::string name;
    std::unique_ptr<std::optional<Resolved>> slot;
  };
  struct Address {
    std::string name;
    TxtPairs txt;
    std::uint16_t port = 0;
    std::unique_ptr<AddressContext> context;
  };
  std::variant<Resolve, Address> what;
};

// Polls the references until one is ready or the deadline passes and
// processes what arrived. Answers whether the caller should go on.
Result<bool> turn(const DnsSdApi& api, std::span<const DNSServiceRef> refs,
                  std::chrono::steady_clock::time_point deadline);

struct LiveOperation {
  Operation op;
  Step step;
};

class MacRegistration final : public Registration {
 public:
  struct Answer {
    bool arrived = false;
    DNSServiceErrorType code = 0;
  };
  MacRegistration(Operation op, std::unique_ptr<Answer> answer, bool confirmed)
      : op_(std::move(op)), answer_(std::move(answer)), confirmed_(confirmed) {}
  bool confirmed() const override { return confirmed_; }

 private:
  Operation op_;
  std::unique_ptr<Answer> answer_;  // the callback's context lives as long as the reference
  bool confirmed_;
};

class MacDnsSd final : public ServiceDiscovery {
 public:
  static constexpr std::chrono::milliseconds kRegisterWait{5000};

  explicit MacDnsSd(const DnsSdApi& api = system_api(),
                    std::chrono::milliseconds register_wait = kRegisterWait)
      : api_(&api), register_wait_(register_wait) {}

  Result<std::unique_ptr<Registration>> advertise(const Advertisement& advertisement) override;
  Result<std::vector<FoundService>> browse(std::string_view service_type,
                                           std::chrono::milliseconds duration) override;

 private:
  std::optional<LiveOperation> start_resolve(const std::string& name, const std::string& service_type);
  std::optional<LiveOperation> start_address(Step::Resolve& resolve);

  const DnsSdApi* api_;
  std::chrono::milliseconds register_wait_;
};

}  // namespace dns_sd::macos
