/*
 * Pins the words and numbers that account commands answer with, and checks that the unconfigured
 * backend refuses its requests in the right family. The tests follow an outcome along its path: a
 * Result becomes a byte through answer_code, and the byte becomes a word through the lookup of its
 * family. The two families reuse the same numbers, so several checks put one byte through both or
 * compare the numbers side by side.
 */
#include "account/backend.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "account/link.hpp"

namespace account::backend {
namespace {

// The words the page's account commands may answer, as the page knows them.
TEST(AnswerWordsTest, SetsAreOkThenEachFamilyInCodeOrder) {
  // The words are spelled out here and not built from the tables under test, so a renamed, moved
  // or added word makes the comparison fail.
  const std::vector<std::string_view> set_a{
      "ok",           "network",       "invalidEmail", "wrongLink", "expiredLink",
      "wrongPassword", "tooManyAttempts", "sessionEnded", "notConfigured", "unknown"};
  const std::vector<std::string_view> set_b{
      "ok",       "network",        "rateLimited",     "wrongCode", "codeExpired", "codeUsed",
      "unauthenticated", "emailUnverified", "refused", "notConfigured", "error"};
  // Comparing whole vectors checks length and order at once.
  EXPECT_EQ(std::vector<std::string_view>(kSignInAnswers.begin(), kSignInAnswers.end()), set_a);
  EXPECT_EQ(std::vector<std::string_view>(kLinkAnswers.begin(), kLinkAnswers.end()), set_b);
}

TEST(AnswerWordsTest, AnswerBytesMapToTheirFamilysWords) {
  struct Case {
    const char* name;
    // Lets one table hold lookups of both families.
    std::function<std::optional<std::string_view>(std::uint8_t)> answer;
    std::uint8_t byte;
    std::optional<std::string_view> word;
  };
  // The last sign-in code is 8 and the last link code 9, so 9 and 10 are the first bytes without a
  // word. 254 sits just below kSuccess and must not pass for it.
  const Case cases[] = {
      {"sign-in success", sign_in_answer, kSuccess, "ok"},
      {"link success", link_answer, kSuccess, "ok"},
      {"sign-in 0", sign_in_answer, 0, "network"},
      {"sign-in 2", sign_in_answer, 2, "wrongLink"},
      {"link 2 is another word", link_answer, 2, "wrongCode"},
      {"sign-in 7", sign_in_answer, 7, "notConfigured"},
      {"link 8", link_answer, 8, "notConfigured"},
      {"sign-in last", sign_in_answer, 8, "unknown"},
      {"link last", link_answer, 9, "error"},
      {"sign-in past the last", sign_in_answer, 9, std::nullopt},
      {"link past the last", link_answer, 10, std::nullopt},
      {"neither success nor a code", sign_in_answer, 254, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer(c.byte), c.word) << c.name;

  // Both families use the number 2, for different words; the enum type decides which overload of
  // code and word runs.
  EXPECT_EQ(code(SignInError::WrongLink), 2);
  EXPECT_EQ(word(SignInError::WrongLink), "wrongLink");
  EXPECT_EQ(link::code(link::LinkError::WrongCode), 2);
  EXPECT_EQ(link::word(link::LinkError::WrongCode), "wrongCode");
}

TEST(BackendKindTest, Words) {
  EXPECT_EQ(word(BackendKind::Fake), "fake");
  EXPECT_EQ(word(BackendKind::Firebase), "firebase");
  EXPECT_EQ(word(BackendKind::NotConfigured), "notConfigured");
}

TEST(NotConfiguredTest, RefusesEveryRequestWithItsFamilysCode) {
  NotConfigured backend;
  // The requests go through the two interfaces, as a caller would make them, so the overrides are
  // reached by virtual dispatch.
  Auth& auth = backend;
  link::LinkFunction& links = backend;
  const Session session{"uid-1", "ada@example.com", "refresh-1"};
  const link::LinkTicket ticket{"AAAAAAAAAAAAAAAAAAAAAA", std::string(43, 'A')};
  const transport::secure::keys::PublicKey key;

  struct Case {
    const char* name;
    // The operations return different Result types; wrapping each one in answer_code gives them a
    // common byte that fits one table. The lambdas refer to the locals above, which outlive the
    // loop.
    std::function<std::uint8_t()> request;
    std::uint8_t answer;
  };
  const Case cases[] = {
      {"send_sign_in_link",
       [&] { return answer_code(auth.send_sign_in_link("ada@example.com", {4711, "state"})); }, 7},
      {"complete_sign_in",
       [&] { return answer_code(auth.complete_sign_in("ada@example.com", "c")); }, 7},
      {"sign_in_with_password",
       [&] { return answer_code(auth.sign_in_with_password("ada@example.com", "pw")); }, 7},
      {"send_password_reset",
       [&] { return answer_code(auth.send_password_reset("ada@example.com")); }, 7},
      {"sign_in_with_custom_token",
       [&] { return answer_code(auth.sign_in_with_custom_token("t")); }, 7},
      {"id_token", [&] { return answer_code(auth.id_token(session)); }, 7},
      {"start", [&] { return answer_code(links.start(link::ApprovedKind::Computer)); }, 8},
      {"poll", [&] { return answer_code(links.poll(ticket)); }, 8},
      {"take", [&] { return answer_code(links.take(ticket)); }, 8},
      {"cancel", [&] { return answer_code(links.cancel(ticket)); }, 8},
      {"approve by code",
       [&] { return answer_code(links.approve("id", link::LinkApproval::code("123456"))); }, 8},
      {"approve by ticket",
       [&] { return answer_code(links.approve("id", link::LinkApproval::ticket(ticket))); }, 8},
      {"sign_out_others", [&] { return answer_code(links.sign_out_others("id", key)); }, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(c.request(), c.answer) << c.name;

  EXPECT_EQ(auth.kind(), BackendKind::NotConfigured);
  EXPECT_EQ(word(auth.kind()), "notConfigured");
  // The byte must go to the lookup of its own family: 7 is "notConfigured" for sign-in but
  // "refused" for links, and 8 is "unknown" for sign-in but "notConfigured" for links.
  EXPECT_EQ(sign_in_answer(answer_code(auth.send_password_reset("a@b.c"))), "notConfigured");
  EXPECT_EQ(link_answer(answer_code(links.cancel(ticket))), "notConfigured");
}

TEST(AnswerCodeTest, SuccessIs255) {
  // One Result carries a value and the other is void; answer_code looks only at ok() and gives
  // both the same byte.
  const base::Result<int, SignInError> done = 1;
  const base::Result<void, link::LinkError> cancelled = base::ok;
  EXPECT_EQ(answer_code(done), kSuccess);
  EXPECT_EQ(answer_code(cancelled), 255);
}

}  // namespace
}  // namespace account::backend
