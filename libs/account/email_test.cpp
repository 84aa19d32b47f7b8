/*
 * Checks which texts count as addresses and what form they are normalized to. Both tests run
 * tables of literal UTF-8 bytes, with the case name printed on failure. The length cases rely on a
 * helper that pads an address to an exact byte count, because the limit applies after trimming and
 * lower-casing, which can shrink or grow a text.
 */
#include "account/email.hpp"

#include <gtest/gtest.h>

#include <string>

namespace account::email {
namespace {

// A text of exactly `bytes` UTF-8 bytes: `local` padded with "a" up to the
// "@example.com" at its end.
std::string address_of_length(std::size_t bytes, const std::string& local = "") {
  const std::string domain = "@example.com";
  // `bytes` must be at least the size of `local` plus the 12 bytes of the domain, as the
  // subtraction is unsigned. For 254 and no `local` it pads with 242 letters.
  return local + std::string(bytes - local.size() - domain.size(), 'a') + domain;
}

TEST(IsAddressTest, Cases) {
  const std::string dotted_capital_i = "\xc4\xb0";  // U+0130, lower-cases to three bytes
  const std::string kelvin = "\xe2\x84\xaa";         // U+212A, lower-cases to "k"
  struct Case {
    std::string name;
    std::string text;
    bool address;
  };
  // U+0130 grows from two bytes to three, so 254 bytes become 255 and are refused. Two Kelvin
  // signs shrink from six bytes to two, so 256 become 252 and pass. Literals are split after an
  // escape where the next letter is a hex digit, which would otherwise join the escape.
  const Case cases[] = {
      {"plain", "ada@example.com", true},
      {"single-label domain, one-letter last label", "ada@host.x", true},
      {"blanks around and capitals", " \t Ada.Lovelace@Example.COM \n", true},
      {"Unicode blanks around", "\xc2\xa0" "ada@example.com\xe3\x80\x80", true},
      {"a dot elsewhere at the start is not checked", "ada@.sub.example", true},
      {"nothing but characters matter", "\xc3\x9c" "ber+x@m\xc3\xbcnchen.de", true},
      {"empty", "", false},
      {"blanks only", " \t ", false},
      {"no @", "ada.example.com", false},
      {"empty local part", "@example.com", false},
      {"second @", "ada@b@example.com", false},
      {"domain without a dot", "ada@localhost", false},
      {"domain begins with its only dot", "ada@.com", false},
      {"domain ends with its dot", "ada@example.", false},
      {"blank inside", "ada lovelace@example.com", false},
      {"no-break space inside", "ada\xc2\xa0lovelace@example.com", false},
      {"line separator inside", "ada@exam\xe2\x80\xa8ple.com", false},
      {"not UTF-8", "ada\xff@example.com", false},
      {"254 bytes", address_of_length(254), true},
      {"255 bytes", address_of_length(255), false},
      {"254 bytes once trimmed", "   " + address_of_length(254) + "  ", true},
      {"255 bytes only once lower-cased", address_of_length(254, dotted_capital_i), false},
      {"256 bytes that lower-case to fewer", address_of_length(256, kelvin + kelvin), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_address(c.text), c.address) << c.name;
}

TEST(NormalizedTest, TrimsAndLowerCasesByUnicode) {
  struct Case {
    const char* name;
    std::string text;
    std::string normalized;
  };
  // In the sigma case the same capital appears twice: the first becomes the ordinary small letter,
  // the last the word-final form.
  const Case cases[] = {
      {"ASCII", "  Ada@Example.COM\t", "ada@example.com"},
      {"Unicode blanks", "\xe2\x80\x83" "ada@example.com\xc2\xa0", "ada@example.com"},
      {"full mapping grows", "\xc4\xb0" "@x.y", "i\xcc\x87" "@x.y"},
      {"final sigma", "\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},
      {"root locale, not Turkish", "I@X.Y", "i@x.y"},
      {"blanks only", " \t\n", ""},
      {"invalid UTF-8 replaced", "A\xff", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalized(c.text), c.normalized) << c.name;
}

}  // namespace
}  // namespace account::email
