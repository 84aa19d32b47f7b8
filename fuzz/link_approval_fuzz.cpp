// What a user types or scans to approve a device. A code is six ASCII digits;
// a ticket is canonical and reads back the same from its own QR text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/link.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using account::link::LinkApproval;
  using account::link::LinkTicket;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto qr = LinkTicket::from_qr(text);
  if (qr) {
    FUZZ_CHECK(account::link::canonical(qr->id, 16) && account::link::canonical(qr->secret, 32));
    const std::string again =
        std::string(account::link::kLinkPagePrefix) + qr->id + "." + qr->secret;
    FUZZ_CHECK(LinkTicket::from_qr(again) == qr);
    FUZZ_CHECK(LinkTicket::from_qr(qr->id + "." + qr->secret) == qr);
  }

  const auto approval = LinkApproval::parse(text);
  if (!approval) {
    FUZZ_CHECK(!qr);
    return 0;
  }
  if (approval->kind() == LinkApproval::Kind::Code) {
    FUZZ_CHECK(approval->digits().size() == 6);
    for (const char c : approval->digits()) FUZZ_CHECK(c >= '0' && c <= '9');
    FUZZ_CHECK(LinkApproval::parse(approval->digits()) == approval);
  } else {
    FUZZ_CHECK(qr && approval->ticket() == *qr);
  }
  return 0;
}
