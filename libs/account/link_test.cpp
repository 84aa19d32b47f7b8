#include "account/link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace account::link {
namespace {

// 16 and 32 bytes in canonical base64url.
const std::string kId = "q83vEjRWeJCrze8SNFZ4kA";
const std::string kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kQr = std::string(kLinkPagePrefix) + kId + "." + kSecret;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return out;
}

TEST(CanonicalTest, OnlyTheOneFormOfTheLengthAsked) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    bool canonical;
  };
  const Case cases[] = {
      {"16 bytes", kId, 16, true},
      {"32 bytes", kSecret, 32, true},
      {"another length asked", kId, 15, false},
      // The last of 22 characters carries 2 bits; "B" sets a spare one.
      {"spare bits set", kId.substr(0, 21) + "B", 16, false},
      {"padding", kId + "==", 16, false},
      {"standard alphabet", "q83vEjRWeJCrze8SNFZ4k+", 16, false},
      {"nothing for nothing", "", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical(c.text, c.length), c.canonical) << c.name;
  }
}

TEST(LinkApprovalTest, ParseCases) {
  const LinkApproval ticket = LinkApproval::ticket(LinkTicket{kId, kSecret});
  struct Case {
    const char* name;
    std::string text;
    std::optional<LinkApproval> approval;
  };
  const Case cases[] = {
      {"six digits", "042133", LinkApproval::code("042133")},
      {"a blank among them", "042 133", LinkApproval::code("042133")},
      {"a hyphen among them", "042-133", LinkApproval::code("042133")},
      {"blanks around, a tab and a no-break space", " \t042\xc2\xa0" "133\n", LinkApproval::code("042133")},
      {"five digits", "04213", std::nullopt},
      {"seven digits", "0421337", std::nullopt},
      {"a letter", "04213a", std::nullopt},
      {"full-width digits", "\xef\xbc\x90\xef\xbc\x94\xef\xbc\x92\xef\xbc\x91\xef\xbc\x93\xef\xbc\x93",
       std::nullopt},
      {"empty", "", std::nullopt},
      {"the QR text", kQr, ticket},
      {"without the prefix", kId + "." + kSecret, ticket},
      {"blanks around the QR text", "  " + kQr + "\n", ticket},
      {"the prefix in capitals stays", upper(kLinkPagePrefix) + kId + "." + kSecret, std::nullopt},
      {"another site's prefix stays", "https://example.com/link#" + kId + "." + kSecret,
       std::nullopt},
      {"no dot", kId + kSecret, std::nullopt},
      {"id of 15 bytes", kId.substr(0, 20) + "." + kSecret, std::nullopt},
      {"id of 17 bytes", kId + "A." + kSecret, std::nullopt},
      {"id with spare bits", kId.substr(0, 21) + "B." + kSecret, std::nullopt},
      {"a second dot in the secret", kId + "." + kSecret + ".x", std::nullopt},
      {"secret padded", kId + "." + kSecret + "=", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkApproval::parse(c.text), c.approval) << c.name;
  }
}

TEST(LinkTicketTest, FromQrCopiesBothTexts) {
  const auto ticket = LinkTicket::from_qr(kQr);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->id, kId);
  EXPECT_EQ(ticket->secret, kSecret);
}

}  // namespace
}  // namespace account::link
