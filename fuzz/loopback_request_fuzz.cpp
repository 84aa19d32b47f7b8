// The e-mail sign-in's listener judges whatever a local client sends. No
// bytes may be accepted without the listener's own state, and a code it
// accepts is a plain value that stood in the request line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/loopback.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using account::loopback::Judgement;
  using account::loopback::Verdict;
  // The seeds carry this state, so the fuzzer starts next to the accepted path.
  constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";
  constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";

  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const Judgement j = account::loopback::judge(received, kState);
  if (j.kind != Judgement::Kind::Answer || j.verdict != Verdict::Ok) return 0;

  const std::string_view line = received.substr(0, received.find("\r\n"));
  FUZZ_CHECK(line.size() <= account::loopback::kMaxRequestLine);
  FUZZ_CHECK(line.starts_with("GET /?"));
  FUZZ_CHECK(line.find("state=" + std::string(kState)) != std::string_view::npos);
  FUZZ_CHECK(line.find("oobCode=" + j.code) != std::string_view::npos);
  FUZZ_CHECK(!j.code.empty() && j.code.size() <= account::loopback::kMaxValue);
  for (const char c : j.code) {
    FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_');
  }
  // The same bytes against any other listener are refused.
  const Judgement other = account::loopback::judge(received, kOther);
  FUZZ_CHECK(other.kind == Judgement::Kind::Answer && other.verdict == Verdict::BadRequest);
  return 0;
}
