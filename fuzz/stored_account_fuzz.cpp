// The stored account is read back from a storage at every start. A session
// accepted from any bytes must meet the acceptance rules and survive being
// written and read again unchanged.
#include <cstddef>
#include <cstdint>

#include "account/email.hpp"
#include "account/state.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using account::state::Stored;
  using account::state::StoredSession;

  const auto session = Stored::parse(base::ByteSpan(data, size));
  if (!session) return 0;
  FUZZ_CHECK(!session->uid.empty() && !session->refresh_token.empty());
  FUZZ_CHECK(account::email::is_address(session->email));

  const base::Bytes again = Stored::to_bytes(Stored{StoredSession::from(*session)});
  FUZZ_CHECK(Stored::parse(again) == session);
  return 0;
}
