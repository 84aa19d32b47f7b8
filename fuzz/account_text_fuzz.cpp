// Ticket texts are pasted or scanned by users and addresses typed or read
// from storage: whatever the text, decoding and the address check answer
// without failing, and decoded bytes encode to a text that decodes alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/email.hpp"
#include "account/firebase.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using account::firebase::base64url;
  using account::firebase::from_base64url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto bytes = from_base64url(text)) {
    const std::string encoded = base64url(*bytes);
    // Only the unused low bits of the last character may differ.
    FUZZ_CHECK(encoded.size() == text.size());
    FUZZ_CHECK(encoded.substr(0, encoded.empty() ? 0 : encoded.size() - 1) ==
               text.substr(0, text.empty() ? 0 : text.size() - 1));
    FUZZ_CHECK(from_base64url(encoded) == bytes);
  }
  const base::ByteSpan raw(data, size);
  FUZZ_CHECK(from_base64url(base64url(raw)) == base::Bytes(raw.begin(), raw.end()));

  if (account::email::is_address(text)) {
    FUZZ_CHECK(base::utf8::is_valid(text) && text.find('@') != std::string_view::npos);
    FUZZ_CHECK(account::email::is_address(account::email::normalized(text)));
  }
  FUZZ_CHECK(base::utf8::is_valid(account::email::normalized(text)));
  return 0;
}
