/*
 * Runs the in-process backend through its public calls: password, e-mail link and custom-token
 * sign-in on FakeAuth, and start, approve, poll, take and cancel on FakeLinkFunction. Each test
 * builds its own objects, so no account, pending code or ticket passes from one test to another.
 * Refusals are kept as tables of inputs and expected errors, run in order against one object whose
 * state the test goes on to check. Expiry is reached with a zero lifetime instead of sleeping, and
 * the tests that watch the link thread hand FakeAuth a starter that records it.
 */
#include "account/fake.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "account/email.hpp"
#include "account/loopback.hpp"
#include "account/testing/service_kit.hpp"

namespace account::fake {
namespace {

using namespace std::chrono_literals;
using backend::Session;
using backend::SignInError;
using link::LinkApproval;
using link::LinkError;
using link::LinkPoll;

// Upper-case letters fail as well as other characters, because the set holds only lower-case
// digits. An empty text passes only for a length of 0.
bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The tails are checked after ASSERTs on the prefixes, which guarantee that the strings are long
// enough for substr: "fake-" has 5 characters and "fake-refresh-" has 13. Without them a shorter
// string would make substr throw instead of failing with a message.
TEST(FakeAuthTest, SessionsAndTokensHaveTheFakesForm) {
  FakeAuth auth(0ms);
  auth.set_password("ada@example.com", " pass word ");
  auto session = auth.sign_in_with_password("ada@example.com", " pass word ");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->email, "ada@example.com");
  ASSERT_TRUE(session->uid.starts_with("fake-"));
  EXPECT_TRUE(is_hex(session->uid.substr(5), 20)) << session->uid;
  ASSERT_TRUE(session->refresh_token.starts_with("fake-refresh-"));
  EXPECT_TRUE(is_hex(session->refresh_token.substr(13), 32)) << session->refresh_token;
  EXPECT_EQ(auth.address_of(session->uid), "ada@example.com");

  auto id_token = auth.id_token(*session);
  ASSERT_TRUE(id_token.ok());
  EXPECT_EQ(*id_token, "fake-id-token-" + session->uid);

  // A second session for the same address is another account.
  auto again = auth.sign_in_with_password("ada@example.com", " pass word ");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->uid, session->uid);
  EXPECT_NE(again->refresh_token, session->refresh_token);
}

// All cases share one FakeAuth on which only Ada has a password. The offline checks must stay
// last, since the flag makes every operation but kind fail.
TEST(FakeAuthTest, RefusalsTable) {
  FakeAuth auth(0ms);
  auth.set_password("ada@example.com", "secret");
  auto ada = auth.sign_in_with_password("ada@example.com", "secret");
  ASSERT_TRUE(ada.ok());
  struct Case {
    const char* name;
    // Held as a function so that the call runs inside the loop, in table order, and not while the
    // table is being built.
    std::function<std::optional<SignInError>()> call;
    // No value means that the call is expected to succeed.
    std::optional<SignInError> error;
  };
  // Generic because the calls return results with different value types. It reduces each to an
  // optional error, so that one comparison serves the whole table.
  const auto error_of = [](const auto& result) -> std::optional<SignInError> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"another password", [&] { return error_of(auth.sign_in_with_password("ada@example.com", "Secret")); },
       SignInError::WrongPassword},
      {"the password trimmed", [&] { return error_of(auth.sign_in_with_password("ada@example.com", "secret ")); },
       SignInError::WrongPassword},
      {"an unknown address", [&] { return error_of(auth.sign_in_with_password("bob@example.com", "secret")); },
       SignInError::WrongPassword},
      {"a code with nothing pending", [&] { return error_of(auth.complete_sign_in("ada@example.com", "c")); },
       SignInError::WrongLink},
      {"a refresh token not the fake's",
       [&] { return error_of(auth.id_token(Session{ada->uid, ada->email, "refresh-1"})); },
       SignInError::SessionEnded},
      {"the refresh prefix in capitals",
       [&] { return error_of(auth.id_token(Session{ada->uid, ada->email, "FAKE-REFRESH-1"})); },
       SignInError::SessionEnded},
      {"a reissue for an unknown uid",
       [&] { return error_of(auth.sign_in_with_custom_token("fake-reissue-token:fake-0")); },
       SignInError::WrongLink},
      {"a custom token for no address",
       [&] { return error_of(auth.sign_in_with_custom_token("fake-custom-token:ada")); },
       SignInError::WrongLink},
      {"a token of no kind", [&] { return error_of(auth.sign_in_with_custom_token("token")); },
       SignInError::WrongLink},
      {"a reset is always taken", [&] { return error_of(auth.send_password_reset("bob@example.com")); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.error) << c.name;
  }
  // Exactly one entry: of all the calls so far only the last case asked for a reset, and it was
  // recorded although Bob has no password here.
  EXPECT_EQ(auth.resets(), std::vector<std::string>{"bob@example.com"});

  // The password and the session used below worked while online, so Network can only come from the
  // flag.
  auth.set_offline(true);
  EXPECT_EQ(auth.kind(), backend::BackendKind::Fake);
  EXPECT_EQ(error_of(auth.sign_in_with_password("ada@example.com", "secret")), SignInError::Network);
  EXPECT_EQ(error_of(auth.send_password_reset("ada@example.com")), SignInError::Network);
  EXPECT_EQ(error_of(auth.id_token(*ada)), SignInError::Network);
  EXPECT_EQ(error_of(auth.send_sign_in_link("ada@example.com", {1, "s"})), SignInError::Network);
}

// The two prefixes behave differently. A reissue token names a uid this FakeAuth already knows and
// keeps its account, while a custom token names an address and makes a fresh account, with no
// password needed.
TEST(FakeAuthTest, CustomTokensSignIn) {
  FakeAuth auth(0ms);
  auth.set_password("ada@example.com", "secret");
  auto ada = auth.sign_in_with_password("ada@example.com", "secret");
  ASSERT_TRUE(ada.ok());

  // Reissued: the same account, a new refresh token.
  auto reissued = auth.sign_in_with_custom_token("fake-reissue-token:" + ada->uid);
  ASSERT_TRUE(reissued.ok());
  EXPECT_EQ(reissued->uid, ada->uid);
  EXPECT_EQ(reissued->email, ada->email);
  EXPECT_NE(reissued->refresh_token, ada->refresh_token);

  // Linked: a new account for the approving address.
  auto linked = auth.sign_in_with_custom_token("fake-custom-token:fake-1@device.invalid");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->email, "fake-1@device.invalid");
  EXPECT_NE(linked->uid, ada->uid);
}

// The link is opened through the listener, as a browser would.
TEST(FakeAuthTest, OpensTheLinkThroughTheListener) {
  struct Case {
    FakeLink mode;
    // Whether the code that arrives is the one the fake keeps as pending, and so whether the first
    // sign-in succeeds.
    bool code_is_right;
  };
  for (const Case c : {Case{FakeLink::Opened, true}, Case{FakeLink::OpenedWithWrongCode, false}}) {
    // Declared before auth, which keeps a starter obtained from it, so that it is destroyed after
    // auth.
    testing::TrackedThreads threads;
    FakeAuth auth(20ms, threads.starter());
    auth.set_link_mode(c.mode);
    auto listener = loopback::Loopback::bind();
    ASSERT_TRUE(listener.ok());
    // Returns without waiting for the link. The visit comes 20 ms later from the started thread,
    // to a listener that is already bound.
    ASSERT_TRUE(auth.send_sign_in_link("ada@example.com", listener->target()).ok());
    const loopback::AnswerPages pages{"t", "done", "refused"};
    // The limit is an absolute time, 20 s from now against a delay of 20 ms, which leaves a slow
    // machine ample room.
    auto code = listener->wait(std::chrono::steady_clock::now() + 20s, [] { return false; }, pages);
    ASSERT_TRUE(code.ok()) << code.error().text();
    EXPECT_EQ(*code == "wrong-code", !c.code_is_right);
    // A right code is 24 hex digits; "wrong-code" has 10 characters.
    EXPECT_EQ(code->size(), c.code_is_right ? 24u : 10u);
    auto session = auth.complete_sign_in("ada@example.com", *code);
    EXPECT_EQ(session.ok(), c.code_is_right);
    // The pending pair is used up either way.
    EXPECT_FALSE(auth.complete_sign_in("ada@example.com", *code).ok());
    EXPECT_EQ(threads.started(), std::vector<std::string>{"fake-sign-in-link"});
    // Checked while auth and the listener still exist, because the link thread works with both.
    EXPECT_TRUE(threads.wait_idle());
  }
}

// Asking for a link succeeds even when nobody will open it, and then no thread is started. When a
// thread is needed but the starter refuses it, the caller gets Unknown instead of a success that
// no visit would follow.
TEST(FakeAuthTest, ALinkNotOpenedStartsNothingAndOneThatCannotBeIsUnknown) {
  testing::TrackedThreads threads;
  FakeAuth auth(0ms, threads.starter());
  auth.set_link_mode(FakeLink::NotOpened);
  ASSERT_TRUE(auth.send_sign_in_link("ada@example.com", {1, "s"}).ok());
  EXPECT_TRUE(threads.started().empty());

  auth.set_link_mode(FakeLink::Opened);
  threads.refuse("fake-sign-in-link");
  auto sent = auth.send_sign_in_link("ada@example.com", {1, "s"});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), SignInError::Unknown);
}

// There is one pending slot for the whole object, not one per address, so Bob's request pushes out
// Ada's.
TEST(FakeAuthTest, ANewLinkReplacesThePendingOne) {
  FakeAuth auth(0ms);
  auth.set_link_mode(FakeLink::NotOpened);
  // Needed only for its target. With NotOpened nothing visits it, so both requests can share it.
  auto first = loopback::Loopback::bind();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(auth.send_sign_in_link("ada@example.com", first->target()).ok());
  ASSERT_TRUE(auth.send_sign_in_link("bob@example.com", first->target()).ok());
  // Whatever the first code was, only Bob's pair is pending now.
  EXPECT_EQ(auth.complete_sign_in("ada@example.com", "any").error(), SignInError::WrongLink);
}

// The test framework builds a new fixture for each test, so link_ starts out with no requests. Its
// 60 s lifetime is long enough that nothing expires during a test; expiry has its own test below.
class FakeLinkTest : public ::testing::Test {
 protected:
  FakeLinkFunction link_{60s};
  // The fake's id token prefix followed by the uid "fake-00aa". The address below is that uid with
  // "@device.invalid" added, which is how an approval by this token is reported.
  const std::string id_token_ = "fake-id-token-fake-00aa";
  const std::string approver_ = "fake-00aa@device.invalid";
};

TEST_F(FakeLinkTest, StartMakesATicketAndASixDigitCode) {
  std::set<std::string> codes;
  for (int i = 0; i < 20; ++i) {
    // Read before start, while the upper bound is read after it, so the expiry is held between the
    // two. If the clock shows 1000 before and 1003 after, it must lie from 61000 to 61003.
    const auto before = link::wall_clock_ms();
    auto start = link_.start(link::ApprovedKind::Computer);
    ASSERT_TRUE(start.ok());
    EXPECT_TRUE(link::canonical(start->ticket.id, 16));
    EXPECT_TRUE(link::canonical(start->ticket.secret, 32));
    ASSERT_EQ(start->code.size(), 6u);
    EXPECT_EQ(start->code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(start->expires_at_ms, before + 60'000);
    EXPECT_LE(start->expires_at_ms, link::wall_clock_ms() + 60'000);
    codes.insert(start->code);
  }
  // Random codes may repeat, so the test asks only that the twenty are not all alike. The count
  // below is exact all the same, because requests are kept by ticket id and not by code.
  EXPECT_GT(codes.size(), 1u);
  EXPECT_EQ(link_.requests(), 20u);
}

// Follows one ticket through its whole life: pending, approved, taken, gone. Taking it too early
// is refused with CodeUsed but does not use it up, since the approval and the second take still
// work.
TEST_F(FakeLinkTest, AnApprovedTicketIsTakenOnce) {
  auto start = link_.start(link::ApprovedKind::Computer);
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(*link_.poll(start->ticket), LinkPoll::pending());
  EXPECT_EQ(link_.take(start->ticket).error(), LinkError::CodeUsed);

  auto kind = link_.approve(id_token_, LinkApproval::code(start->code));
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, link::ApprovedKind::Computer);
  // The address has to pass this check, because FakeAuth refuses a custom token whose tail is no
  // address, as with "fake-custom-token:ada".
  EXPECT_TRUE(email::is_address(approver_));
  EXPECT_EQ(*link_.poll(start->ticket), LinkPoll::approved(approver_));

  auto token = link_.take(start->ticket);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "fake-custom-token:" + approver_);
  // Taking removes the request. From then on take answers with an error, while poll answers with
  // the ordinary value ended.
  EXPECT_EQ(link_.take(start->ticket).error(), LinkError::CodeExpired);
  EXPECT_EQ(*link_.poll(start->ticket), LinkPoll::ended());
}

// The two requests have different kinds, so an approval that returned the wrong request's kind
// would show.
TEST_F(FakeLinkTest, ApprovalRefusalsTable) {
  auto approved = link_.start(link::ApprovedKind::Device);
  auto other = link_.start(link::ApprovedKind::Computer);
  ASSERT_TRUE(approved.ok() && other.ok());
  // Two codes may match by chance; the table needs them apart.
  while (other->code == approved->code) {
    other = link_.start(link::ApprovedKind::Computer);
    ASSERT_TRUE(other.ok());
  }
  ASSERT_EQ(*link_.approve(id_token_, LinkApproval::ticket(approved->ticket)),
            link::ApprovedKind::Device);
  // Pairs the id of one request with the well-formed secret of another, so it is refused for the
  // mismatch and not for its shape.
  link::LinkTicket wrong_secret = other->ticket;
  wrong_secret.secret = approved->ticket.secret;
  struct Case {
    const char* name;
    std::string id_token;
    LinkApproval approval;
    LinkError error;
  };
  // A used code answers WrongCode, just like one that was never given out; only the holder of the
  // full ticket learns that it is CodeUsed. Likewise a wrong secret and an unknown id give the
  // same error, so the answer does not tell whether the id exists.
  const Case cases[] = {
      {"an id token not the fake's", "id-token", LinkApproval::code(other->code),
       LinkError::Unauthenticated},
      {"the code of an approved request", id_token_, LinkApproval::code(approved->code),
       LinkError::WrongCode},
      {"the ticket of an approved request", id_token_, LinkApproval::ticket(approved->ticket),
       LinkError::CodeUsed},
      {"a ticket with another secret", id_token_, LinkApproval::ticket(wrong_secret),
       LinkError::WrongCode},
      {"an unknown ticket", id_token_,
       LinkApproval::ticket({"q83gZbFTbGGixv1LVTT5cF", other->ticket.secret}), LinkError::WrongCode},
  };
  for (const Case& c : cases) {
    auto result = link_.approve(c.id_token, c.approval);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // Another secret is refused and leaves the request in place.
  EXPECT_EQ(link_.poll(wrong_secret).error(), LinkError::Refused);
  EXPECT_EQ(link_.take(wrong_secret).error(), LinkError::Refused);
  EXPECT_EQ(link_.cancel(wrong_secret).error(), LinkError::Refused);
  // Still pending, so none of the refused calls above approved or removed it.
  EXPECT_EQ(*link_.poll(other->ticket), LinkPoll::pending());
  EXPECT_TRUE(link_.cancel(other->ticket).ok());
  EXPECT_EQ(*link_.poll(other->ticket), LinkPoll::ended());
  // Cancelling a request that is already gone succeeds, so a caller may repeat it.
  EXPECT_TRUE(link_.cancel(other->ticket).ok());
}

// With a lifetime of zero a code has run out by the next call. The ticket then reports
// CodeExpired, while the bare code is merely WrongCode.
TEST(FakeLinkExpiryTest, AnExpiredRequestEndsAndIsGone) {
  FakeLinkFunction link(0ms);
  auto start = link.start(link::ApprovedKind::Computer);
  ASSERT_TRUE(start.ok());
  EXPECT_FALSE(link.approve_pending("ada@example.com"));
  EXPECT_EQ(link.approve("fake-id-token-u", LinkApproval::ticket(start->ticket)).error(),
            LinkError::CodeExpired);
  EXPECT_EQ(link.approve("fake-id-token-u", LinkApproval::code(start->code)).error(),
            LinkError::WrongCode);
  EXPECT_EQ(link.take(start->ticket).error(), LinkError::CodeExpired);
  EXPECT_EQ(link.requests(), 0u);
  // The count above shows that the first request is gone, so a second is needed for poll itself to
  // meet an expired one and drop it.
  auto again = link.start(link::ApprovedKind::Computer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*link.poll(again->ticket), LinkPoll::ended());
  EXPECT_EQ(link.requests(), 0u);
}

// Each approval removes its request from the candidates: the second start goes first, then the
// first, and a third call finds none. Being offline does not stop approve_pending, but poll needs
// the flag cleared again.
TEST_F(FakeLinkTest, ApprovePendingTakesTheCodeStartedLast) {
  auto first = link_.start(link::ApprovedKind::Computer);
  auto second = link_.start(link::ApprovedKind::Computer);
  ASSERT_TRUE(first.ok() && second.ok());
  link_.set_offline(true);
  EXPECT_TRUE(link_.approve_pending("ada@example.com"));
  link_.set_offline(false);
  EXPECT_EQ(*link_.poll(second->ticket), LinkPoll::approved("ada@example.com"));
  EXPECT_EQ(*link_.poll(first->ticket), LinkPoll::pending());
  EXPECT_TRUE(link_.approve_pending("bob@example.com"));
  EXPECT_EQ(*link_.poll(first->ticket), LinkPoll::approved("bob@example.com"));
  EXPECT_FALSE(link_.approve_pending("eve@example.com"));
}

// A refused id token must leave the flag unset. The reissued token carries what follows
// "fake-id-token-", here "fake-00aa", and FakeAuth accepts it only for a uid it has an account
// for.
TEST_F(FakeLinkTest, SigningOutTheOthersReissuesForTheUid) {
  const transport::secure::keys::PublicKey key;
  EXPECT_EQ(link_.sign_out_others("id-token", key).error(), LinkError::Unauthenticated);
  EXPECT_FALSE(link_.others_signed_out());
  auto token = link_.sign_out_others(id_token_, key);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "fake-reissue-token:fake-00aa");
  EXPECT_TRUE(link_.others_signed_out());

  link_.set_offline(true);
  EXPECT_EQ(link_.start(link::ApprovedKind::Computer).error(), LinkError::Network);
  EXPECT_EQ(link_.sign_out_others(id_token_, key).error(), LinkError::Network);
}

}  // namespace
}  // namespace account::fake
