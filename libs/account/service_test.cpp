/*
 * Drives the account service through its public requests on a fake backend and checks what comes
 * out: the answered byte, the notified views, the log lines and the stored bytes. A Rig holds the
 * parts; a test scripts or replaces them, calls start, which builds the service and then begins
 * recording notifications, and makes its requests. Results arrive from worker threads, so a test
 * waits for a view, a log line or the end of a named thread before it checks that something did
 * not happen. The device-link tests put two rigs on one link function, so that one can approve the
 * code the other shows.
 */
#include "account/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/fake.hpp"
#include "account/loopback.hpp"
#include "account/testing/service_kit.hpp"

namespace account::service {
namespace {

using namespace std::chrono_literals;
using backend::kSuccess;
using backend::Session;
using state::AccountView;
using testing::status_is;

const loopback::AnswerPages kPages{"KIVORA", "Signed in.", "Not valid."};
// What signing out writes. It differs from a storage that was never written, whose text is
// nullopt, and tests use the difference to tell whether a sign-out was saved.
const char* const kSignedOutBytes = R"({"account":null})";

// Joins the JSON by hand without escaping, so the fields must hold no quote or backslash. Tests
// compare the result with the storage byte for byte, which makes the key order and the missing
// spaces part of what is checked.
std::string stored_bytes(const Session& s) {
  return R"({"account":{"uid":")" + s.uid + R"(","email":")" + s.email +
         R"(","refreshToken":")" + s.refresh_token + R"("}})";
}

// One service on the fake backend, with every thread it starts tracked. The
// service is stopped and its threads waited for before anything goes.
class Rig {
 public:
  // Two rigs given the same link function share its codes; without one, a rig makes its own with a
  // 60 s code lifetime. The parameter hides the member and may have been moved from, so the body
  // has to read this->link.
  explicit Rig(std::shared_ptr<fake::FakeLinkFunction> link = nullptr)
      : fake(std::make_shared<fake::FakeAuth>(50ms, threads.starter())),
        link(link ? std::move(link) : std::make_shared<fake::FakeLinkFunction>(60s)),
        storage(std::make_shared<testing::ScriptedStorage>()) {
    auth = fake;
    link_function = this->link;
  }
  // Stopping first wakes workers that would otherwise sit out their wait, such as the 20 s for an
  // e-mail link, so the threads can end. The recorder was built on the service and is dropped
  // before it, and both go after the last thread has ended.
  ~Rig() {
    if (service) service->stop();
    EXPECT_TRUE(threads.wait_idle());
    views.reset();
    service.reset();
  }

  // Copies the rig's fields into the config at this moment, so a test must replace storage, auth,
  // link_function or the two durations before calling it; later changes to those fields do not
  // reach the service. Scripting the fake objects themselves still works afterwards.
  AccountService& start() {
    ServiceConfig config;
    config.auth = auth;
    config.link = link_function;
    config.storage = storage;
    config.log = log.sink();
    config.link_wait = link_wait;
    config.poll_interval = poll_interval;
    config.start_thread = threads.starter();
    service.emplace(AccountService::start(std::move(config)));
    // Recording begins after the service has loaded its session, so notification counts start at
    // zero even for a rig that starts signed in.
    views.emplace(*service);
    return *service;
  }

  // Signed in with a password through the fake; the session.
  Session sign_in(const std::string& email = "ada@example.com") {
    // The fake accepts a password only once it has been set for the address, so it is set before
    // the request.
    fake->set_password(email, "pw");
    EXPECT_EQ(service->sign_in_with_password(email, "pw"), kSuccess);
    const auto view = views->wait_for(status_is("signedIn"));
    EXPECT_TRUE(view.has_value());
    // Read as soon as the signedIn view is seen, which relies on the session being saved before
    // that view is notified. Missing or unreadable text fails the expectation and yields an empty
    // Session instead of stopping the test.
    auto session = state::Stored::parse(base::as_bytes(storage->text().value_or("")));
    EXPECT_TRUE(session.has_value());
    return session.value_or(Session{});
  }

  // Makes a request that succeeds; what its own notification showed, before
  // its worker could change anything.
  AccountView shown_by(const std::function<std::uint8_t(AccountService&)>& request) {
    // The request notifies its busy state on the calling thread before it answers, so the first
    // view past the old count belongs to it, even if the worker has already added more. With 3
    // views before, that is seen[3]. No other worker of this service may be notifying meanwhile,
    // or its view could take that place.
    const std::size_t before = views->notifications();
    EXPECT_EQ(request(*service), kSuccess);
    const std::vector<AccountView> seen = views->seen();
    EXPECT_GT(seen.size(), before);
    // EXPECT_GT does not stop the function, so the size is tested again to keep a missing
    // notification from reading past the end.
    return seen.size() > before ? seen[before] : AccountView{};
  }

  std::optional<AccountView> wait_for(const testing::Views::Predicate& p) const {
    return views->wait_for(p);
  }
  AccountView view() const { return service->view(); }
  // Looks once and does not wait. It suits lines written before the view the test has already
  // waited for, or written on the calling thread; for a line that may follow its notification, use
  // log.wait_for.
  bool logged(std::string_view message) const {
    return log.count("account: " + std::string(message)) > 0;
  }

  // Must stay the first member: the constructor takes threads.starter() while it initialises fake,
  // and members are initialised in the order they are declared.
  testing::TrackedThreads threads;
  testing::LogLines log;
  // The concrete fakes, kept for scripting. The service is handed auth and link_function instead,
  // which start out as the same objects and which a test may point at a wrapper or at another
  // implementation.
  std::shared_ptr<fake::FakeAuth> fake;
  std::shared_ptr<fake::FakeLinkFunction> link;
  std::shared_ptr<testing::ScriptedStorage> storage;
  std::shared_ptr<backend::Auth> auth;
  std::shared_ptr<link::LinkFunction> link_function;
  std::chrono::milliseconds link_wait = 20s;
  // Far shorter than the default 3 s. An approved link waits 40 polls for its confirmation, so
  // here it expires after 40 x 20 ms = 800 ms.
  std::chrono::milliseconds poll_interval = 20ms;
  std::optional<AccountService> service;
  std::optional<testing::Views> views;
};

// The word is copied into the predicate, which may therefore outlive the caller's text. A view
// without an error matches no word, since an empty optional differs from every string.
testing::Views::Predicate error_is(std::string_view word) {
  return [word = std::string(word)](const AccountView& v) { return v.error == word; };
}
testing::Views::Predicate notice_is(std::string_view word) {
  return [word = std::string(word)](const AccountView& v) { return v.notice == word; };
}

// ---- Start ------------------------------------------------------------------

TEST(ServiceStartTest, TheStoredSessionDecidesTheFirstStatus) {
  const Session ada{"uid-1", "ada@example.com", "refresh-1"};
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    const char* status;
  };
  // Absent, emptied and unparsable storage all give signedOut without a log line; only a load that
  // fails, tested below the loop, is reported. No row may start a thread.
  const Case cases[] = {
      {"a stored session", stored_bytes(ada), "signedIn"},
      {"nothing stored", std::nullopt, "signedOut"},
      {"signed out", kSignedOutBytes, "signedOut"},
      {"unreadable", "{", "signedOut"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.storage = std::make_shared<testing::ScriptedStorage>(c.stored);
    rig.start();
    const AccountView view = rig.view();
    EXPECT_EQ(state::word(view.status), c.status) << c.name;
    EXPECT_EQ(view.backend, backend::BackendKind::Fake);
    EXPECT_TRUE(rig.log.lines().empty()) << c.name;
    EXPECT_TRUE(rig.threads.started().empty()) << c.name;
  }

  Rig rig;
  // The storage is scripted before start, because the load happens inside it. The log must hold
  // exactly this one line, with the storage's own message in the brackets.
  rig.storage->fail_loads("the disk is gone");
  rig.start();
  EXPECT_EQ(rig.view().status, state::Status::Kind::SignedOut);
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{
                                 "account: the stored account could not be read (the disk is "
                                 "gone): signed out"});
}

TEST(ServiceStartTest, NotConfiguredAnswersSevenAndChangesNothing) {
  Rig rig;
  // One object stands in for both the backend and the link function. The addresses and the
  // password are well formed, so the 7 comes from the missing configuration and not from a check
  // of the input.
  auto none = std::make_shared<backend::NotConfigured>();
  rig.auth = none;
  rig.link_function = none;
  AccountService& service = rig.start();
  EXPECT_EQ(service.send_link("ada@example.com", kPages), 7);
  EXPECT_EQ(service.sign_in_with_password("ada@example.com", "pw"), 7);
  EXPECT_EQ(service.send_password_reset("ada@example.com"), 7);
  EXPECT_EQ(service.start_link(), 7);
  // The refusal leaves no trace in the view: nothing is notified and error stays null, as the
  // serialized view below confirms with each of its keys present.
  EXPECT_EQ(rig.views->notifications(), 0u);
  EXPECT_TRUE(rig.threads.started().empty());
  EXPECT_EQ(service.view().serialize(),
            R"({"backend":"notConfigured","status":"signedOut","email":null,"error":null,)"
            R"("notice":null,"link":null})");
}

// ---- E-mail link ------------------------------------------------------------

TEST(EmailLinkTest, SignsInWithTheTrimmedLowerCaseAddress) {
  Rig rig;
  rig.start();
  const AccountView sending =
      rig.shown_by([](AccountService& s) { return s.send_link("  Ada@Example.COM\t", kPages); });
  EXPECT_EQ(sending.status, state::Status::Kind::Sending);
  EXPECT_EQ(sending.email, "ada@example.com");

  const auto sent = rig.wait_for(status_is("linkSent"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->email, "ada@example.com");
  const auto signed_in = rig.wait_for(status_is("signedIn"));
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->email, "ada@example.com");
  EXPECT_EQ(signed_in->error, std::nullopt);

  const auto session = state::Stored::parse(base::as_bytes(rig.storage->text().value_or("")));
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->uid.starts_with("fake-"));
  EXPECT_TRUE(session->refresh_token.starts_with("fake-refresh-"));
  EXPECT_EQ(rig.storage->text(), stored_bytes(*session));

  // Read without waiting, so it relies on both lines being written before the signedIn view is
  // notified. The first line ends in a port that changes from run to run, hence the prefix check.
  const std::vector<std::string> lines = rig.log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("account: a sign-in link was sent; waiting on port "));
  EXPECT_EQ(lines[1], "account: signed in");
  // The fake was given the same tracked starter, so the thread on which it plays the user opening
  // the link is listed after the service's own worker.
  EXPECT_EQ(rig.threads.started(),
            (std::vector<std::string>{"account-sign-in", "fake-sign-in-link"}));
}

TEST(EmailLinkTest, EndingsWithoutASession) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    const char* error;
    const char* line;
  };
  // Each arrange runs before start, which is needed for the second row: link_wait is copied into
  // the config there, and 100 ms replaces the usual 20 s.
  const Case cases[] = {
      {"opened with a wrong code",
       [](Rig& r) { r.fake->set_link_mode(fake::FakeLink::OpenedWithWrongCode); }, "wrongLink",
       "account: the sign-in link was refused (wrongLink)"},
      {"never opened",
       [](Rig& r) {
         r.fake->set_link_mode(fake::FakeLink::NotOpened);
         r.link_wait = 100ms;
       },
       "linkTimedOut", "account: the sign-in link was not opened in time"},
      {"not sent", [](Rig& r) { r.fake->set_offline(true); }, "network",
       "account: the sign-in link was not sent (network)"},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.arrange(rig);
    AccountService& service = rig.start();
    // Even the row that is offline answers kSuccess, because sending happens on the worker. The
    // failure shows up later, as an error in the view.
    ASSERT_EQ(service.send_link("ada@example.com", kPages), kSuccess) << c.name;
    const auto ended = rig.wait_for(error_is(c.error));
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_EQ(ended->status, state::Status::Kind::SignedOut) << c.name;
    EXPECT_TRUE(rig.log.wait_for(c.line)) << c.name;
    EXPECT_EQ(rig.storage->saves(), 0u) << c.name;
  }
}

TEST(EmailLinkTest, ASecondRequestClosesTheFirstListenerSilently) {
  Rig rig;
  rig.fake->set_link_mode(fake::FakeLink::NotOpened);
  AccountService& service = rig.start();
  ASSERT_EQ(service.send_link("ada@example.com", kPages), kSuccess);
  ASSERT_TRUE(rig.wait_for(status_is("linkSent")).has_value());
  // The port is known only from the log. For a line ending in "port 5123", rfind finds the last
  // space and substr keeps "5123".
  const std::string first_line = rig.log.lines().at(0);
  const std::string first_port = first_line.substr(first_line.rfind(' ') + 1);

  ASSERT_EQ(service.send_link("bob@example.com", kPages), kSuccess);
  // The second link is not opened and its wait is 20 s, so the one sign-in worker that has ended
  // must be the first. Waiting for it makes sure its listener is closed before the old address is
  // tried.
  ASSERT_TRUE(rig.threads.wait_ended("account-sign-in", 1));
  const auto bob = rig.wait_for([](const AccountView& v) {
    return v.status == state::Status::Kind::LinkSent && v.email == "bob@example.com";
  });
  ASSERT_TRUE(bob.has_value());
  // The first link, opened now, finds no listener.
  auto late = loopback::get("http://127.0.0.1:" + first_port + "/?state=s&oobCode=c");
  // A failed connection passes, and so does any answer but 200, since something else may be
  // listening on the freed port by then.
  EXPECT_TRUE(!late.ok() || late->status_line.find(" 200 ") == std::string::npos);

  const AccountView now = rig.view();
  EXPECT_EQ(now.status, state::Status::Kind::LinkSent);
  EXPECT_EQ(now.email, "bob@example.com");
  EXPECT_EQ(now.error, std::nullopt);
  const std::vector<std::string> lines = rig.log.lines();
  // Two lines for two sent links: the replaced worker ended without a line of its own, and the
  // view above shows that it did not touch the second attempt either.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("account: a sign-in link was sent; waiting on port "));
}

// ---- Requests refused at once -----------------------------------------------

TEST(RequestTest, RefusalsKeepTheStatus) {
  Rig rig;
  AccountService& service = rig.start();
  struct Case {
    const char* name;
    std::function<std::uint8_t()> request;
    std::uint8_t answer;
    std::optional<std::string> error;
  };
  // Rows with an error word change the view and notify once; rows with nullopt answer a code and
  // notify nothing. The code's form is checked before the sign-in state: "12345" has five digits
  // and gets 2 although nobody is signed in, while "123-456" passes as six digits and only then
  // gets 5.
  const Case cases[] = {
      {"link to no address", [&] { return service.send_link("ada@", kPages); }, 1, "invalidEmail"},
      {"password for no address", [&] { return service.sign_in_with_password("ada", "pw"); }, 1,
       "invalidEmail"},
      {"an empty password", [&] { return service.sign_in_with_password("ada@example.com", ""); },
       4, "wrongPassword"},
      {"reset for no address", [&] { return service.send_password_reset("a b@example.com"); }, 1,
       "invalidEmail"},
      {"confirm with nothing approved", [&] { return service.confirm_link(); }, 8, std::nullopt},
      {"approve no code", [&] { return service.approve_link("12345"); }, 2, "wrongCode"},
      {"approve while signed out", [&] { return service.approve_link("123-456"); }, 5,
       std::nullopt},
      {"others while signed out", [&] { return service.sign_out_other_devices(); }, 5,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share one rig, so notifications are counted from here. For the same reason a row
    // without an error word does not check view.error, which may still hold an earlier row's word.
    const std::size_t before = rig.views->notifications();
    EXPECT_EQ(c.request(), c.answer) << c.name;
    const AccountView view = rig.view();
    EXPECT_EQ(view.status, state::Status::Kind::SignedOut) << c.name;
    EXPECT_EQ(view.notice, std::nullopt) << c.name;
    if (c.error) {
      EXPECT_EQ(view.error, c.error) << c.name;
      EXPECT_EQ(rig.views->notifications(), before + 1) << c.name;
    } else {
      EXPECT_EQ(rig.views->notifications(), before) << c.name;
    }
  }
  service.cancel_link();  // nothing to cancel: no line
  EXPECT_TRUE(rig.threads.started().empty());
  EXPECT_TRUE(rig.log.lines().empty());
}

TEST(RequestTest, SignedInRefusesNewSignInsAndIgnoresCancel) {
  Rig rig;
  rig.storage = std::make_shared<testing::ScriptedStorage>(
      stored_bytes({"uid-1", "ada@example.com", "refresh-1"}));
  AccountService& service = rig.start();
  // Valid input is refused with 8 while a session exists. Unlike a malformed address, this puts no
  // error in the view and notifies nothing, so the signed-in page stays as it was.
  EXPECT_EQ(service.send_link("bob@example.com", kPages), 8);
  EXPECT_EQ(service.sign_in_with_password("bob@example.com", "pw"), 8);
  EXPECT_EQ(service.start_link(), 8);
  service.cancel_link();
  EXPECT_EQ(rig.view().status, state::Status::Kind::SignedIn);
  EXPECT_EQ(rig.views->notifications(), 0u);
  EXPECT_TRUE(rig.log.lines().empty());
}

// ---- Password, reset, sign-out ----------------------------------------------

TEST(PasswordTest, AcceptedAsTypedAndRefusedOtherwise) {
  struct Case {
    const char* name;
    const char* typed;
    bool accepted;
  };
  // The password set is " p w " with its outer spaces. Typed the same it signs in; typed as "p w"
  // it is refused, which shows that only the address is trimmed.
  for (const Case c : {Case{"as set", " p w ", true}, Case{"trimmed", "p w", false}}) {
    Rig rig;
    rig.fake->set_password("ada@example.com", " p w ");
    rig.start();
    const AccountView busy = rig.shown_by(
        [&](AccountService& s) { return s.sign_in_with_password(" ADA@example.com", c.typed); });
    EXPECT_EQ(busy.status, state::Status::Kind::SigningIn) << c.name;
    EXPECT_EQ(busy.email, "ada@example.com") << c.name;
    if (c.accepted) {
      const auto view = rig.wait_for(status_is("signedIn"));
      ASSERT_TRUE(view.has_value()) << c.name;
      EXPECT_EQ(view->email, "ada@example.com");
      const auto session = state::Stored::parse(base::as_bytes(rig.storage->text().value_or("")));
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(session->email, "ada@example.com");
      EXPECT_EQ(rig.log.lines(), std::vector<std::string>{"account: signed in"});
    } else {
      const auto view = rig.wait_for(error_is("wrongPassword"));
      ASSERT_TRUE(view.has_value()) << c.name;
      EXPECT_EQ(view->status, state::Status::Kind::SignedOut);
      EXPECT_EQ(rig.log.lines(), std::vector<std::string>{
                                     "account: the password sign-in was refused (wrongPassword)"});
      EXPECT_EQ(rig.storage->text(), std::nullopt);
    }
    // "p w" is contained in both typed forms, so this one search would find either password in a
    // log line.
    for (const std::string& line : rig.log.lines()) EXPECT_EQ(line.find("p w"), std::string::npos);
  }
}

TEST(PasswordTest, ASignInThatEndsAfterSignOutLeavesItSignedOut) {
  Rig rig;
  auto gate = std::make_shared<testing::GatedAuth>(rig.fake);
  rig.auth = gate;
  rig.fake->set_password("ada@example.com", "pw");
  AccountService& service = rig.start();
  // While the gate is closed a backend call stays held. wait_held returns once the worker is
  // inside that call, which puts the sign-out after the request has left but before its result is
  // back.
  gate->close();
  ASSERT_EQ(service.sign_in_with_password("ada@example.com", "pw"), kSuccess);
  ASSERT_TRUE(gate->wait_held());
  service.sign_out();
  EXPECT_EQ(rig.storage->text(), kSignedOutBytes);
  gate->open();
  // Waiting for the worker's end gives the checks below their meaning: the backend accepted the
  // password, and the stale result was still dropped. The single save is the one made by the
  // sign-out.
  ASSERT_TRUE(rig.threads.wait_ended("account-password", 1));
  EXPECT_EQ(rig.view().status, state::Status::Kind::SignedOut);
  EXPECT_EQ(rig.storage->text(), kSignedOutBytes);
  EXPECT_EQ(rig.storage->saves(), 1u);
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{"account: signed out"});
}

TEST(ResetTest, AFollowingLinkRequestSilencesTheReset) {
  Rig rig;
  auto gate = std::make_shared<testing::GatedAuth>(rig.fake);
  rig.auth = gate;
  rig.fake->set_link_mode(fake::FakeLink::NotOpened);
  AccountService& service = rig.start();
  gate->close();
  ASSERT_EQ(service.send_password_reset("ada@example.com"), kSuccess);
  // The request sets the notice before it answers, so it can be read directly, with the worker
  // still held at the gate or on its way there.
  EXPECT_EQ(rig.view().notice, "sendingReset");
  ASSERT_TRUE(gate->wait_held());
  ASSERT_EQ(service.send_link("ada@example.com", kPages), kSuccess);
  // The link request clears the reset's notice at once, without waiting for the held worker. That
  // worker's generation is now out of date.
  EXPECT_EQ(rig.view().notice, std::nullopt);
  gate->open();
  ASSERT_TRUE(rig.threads.wait_ended("account-reset", 1));
  // Being replaced does not recall the backend call: the reset is still asked for. What is dropped
  // is its outcome, so neither the resetSent notice nor the log line may appear.
  EXPECT_EQ(rig.fake->resets(), std::vector<std::string>{"ada@example.com"});
  for (const AccountView& v : rig.views->seen()) EXPECT_NE(v.notice, "resetSent");
  EXPECT_FALSE(rig.logged("a password reset was asked for"));
  EXPECT_EQ(rig.view().notice, std::nullopt);
}

TEST(ResetTest, WhileSignedInTheStatusStays) {
  struct Case {
    const char* name;
    bool offline;
    std::optional<std::string> notice;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{"sent", false, "resetSent", std::nullopt},
                        Case{"failed", true, std::nullopt, "network"}}) {
    Rig rig;
    rig.storage = std::make_shared<testing::ScriptedStorage>(
        stored_bytes({"uid-1", "ada@example.com", "refresh-1"}));
    rig.fake->set_offline(c.offline);
    AccountService& service = rig.start();
    ASSERT_EQ(service.send_password_reset(" Ada@Example.com"), kSuccess);
    // The same line is written whether the reset was sent or failed, so the log does not tell the
    // two rows apart; the view does.
    ASSERT_TRUE(rig.log.wait_for("account: a password reset was asked for")) << c.name;
    // The line may come before the final view, so the worker has to end before the view is read.
    ASSERT_TRUE(rig.threads.wait_idle());
    const AccountView view = rig.view();
    EXPECT_EQ(view.status, state::Status::Kind::SignedIn) << c.name;
    EXPECT_EQ(view.notice, c.notice) << c.name;
    EXPECT_EQ(view.error, c.error) << c.name;
  }
}

TEST(SignOutOthersTest, SwapsTheRefreshToken) {
  Rig rig;
  rig.start();
  // Signs in through the fake, so the session carries a refresh token the fake itself issued. A
  // stored session with an invented token would be refused, as the next test shows.
  const Session before = rig.sign_in();
  EXPECT_EQ(rig.shown_by([](AccountService& s) { return s.sign_out_other_devices(); }).notice,
            "signingOutOthers");
  const auto done = rig.wait_for(notice_is("othersSignedOut"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, state::Status::Kind::SignedIn);
  EXPECT_TRUE(rig.link->others_signed_out());
  // The replacement token must reach the storage and not just memory, or the next start would load
  // the old one. The uid and the address stay as they were.
  const auto after = state::Stored::parse(base::as_bytes(rig.storage->text().value_or("")));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->uid, before.uid);
  EXPECT_EQ(after->email, before.email);
  EXPECT_NE(after->refresh_token, before.refresh_token);
  EXPECT_TRUE(after->refresh_token.starts_with("fake-refresh-"));
  EXPECT_TRUE(rig.log.wait_for("account: the other devices were signed out"));
}

// A session whose refresh token the backend no longer takes.
TEST(SignOutOthersTest, ARefusedIdTokenIsUnauthenticatedAndStaysSignedIn) {
  struct Case {
    const char* name;
    std::function<std::uint8_t(AccountService&)> request;
    const char* line;
  };
  const Case cases[] = {
      {"sign out the others", [](AccountService& s) { return s.sign_out_other_devices(); },
       "account: signing the other devices out failed (unauthenticated)"},
      {"approve a code", [](AccountService& s) { return s.approve_link("123456"); },
       "account: the approval failed (unauthenticated)"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.storage = std::make_shared<testing::ScriptedStorage>(
        stored_bytes({"uid-1", "ada@example.com", "refresh-1"}));
    AccountService& service = rig.start();
    // The request is accepted because a session exists; the token is refused later, on the worker.
    // The refusal must clear the busy notice but keep the session.
    ASSERT_EQ(c.request(service), kSuccess) << c.name;
    const auto view = rig.wait_for(error_is("unauthenticated"));
    ASSERT_TRUE(view.has_value()) << c.name;
    EXPECT_EQ(view->status, state::Status::Kind::SignedIn) << c.name;
    EXPECT_EQ(view->notice, std::nullopt) << c.name;
    EXPECT_TRUE(rig.log.wait_for(c.line)) << c.name;
    EXPECT_FALSE(rig.link->others_signed_out());
  }
}

TEST(SignOutTest, SavesTheEmptyAccountAndReportsAStorageFailure) {
  Rig rig;
  AccountService& service = rig.start();
  rig.sign_in();
  service.sign_out();
  EXPECT_EQ(rig.storage->text(), kSignedOutBytes);
  EXPECT_EQ(rig.view().status, state::Status::Kind::SignedOut);
  EXPECT_TRUE(rig.logged("signed out"));

  rig.storage->fail_saves("the disk is full");
  // Signing out again while already signed out still saves, so the storage failure is reached. The
  // save runs on the calling thread, which is why its line can be checked without a wait.
  service.sign_out();
  EXPECT_TRUE(rig.logged("the account could not be stored: the disk is full"));
}

// ---- Device link --------------------------------------------------------------

// Two computers on one link function: "there" is signed in, "here" shows a
// code.
class DeviceLinkTest : public ::testing::Test {
 protected:
  // Declared before the rigs because their initialisers copy it. The rigs are destroyed first,
  // here_ and then there_, each stopping its service and waiting for its threads.
  std::shared_ptr<fake::FakeLinkFunction> link_ = std::make_shared<fake::FakeLinkFunction>(60s);
  Rig there_{link_};
  Rig here_{link_};
};

TEST_F(DeviceLinkTest, ApprovedFromASignedInComputerAndConfirmed) {
  there_.start();
  const Session approver = there_.sign_in();
  AccountService& here = here_.start();
  EXPECT_EQ(here_.shown_by([](AccountService& s) { return s.start_link(); }).status,
            state::Status::Kind::LinkStarting);
  const auto shown = here_.wait_for(status_is("linkShown"));
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(shown->link.has_value());
  // A shown code belongs to no account yet, so there is no address until a device approves it.
  EXPECT_EQ(shown->email, std::nullopt);
  ASSERT_TRUE(link::LinkTicket::from_qr(shown->link->qr).has_value());
  EXPECT_TRUE(here_.logged("a code is shown; waiting for a signed-in device"));

  // The text of the QR code is handed to the other computer as it is; approve_link takes it as
  // well as six typed digits.
  const std::string qr = shown->link->qr;
  EXPECT_EQ(there_.shown_by([&](AccountService& s) { return s.approve_link(qr); }).notice,
            "approving");
  const auto approved_there = there_.wait_for(notice_is("computerApproved"));
  ASSERT_TRUE(approved_there.has_value());
  EXPECT_EQ(approved_there->status, state::Status::Kind::SignedIn);
  EXPECT_EQ(approved_there->error, std::nullopt);
  EXPECT_TRUE(there_.log.wait_for("account: signed a computer in"));

  // The address expected here is worked out from the approver's uid. It is not copied from the
  // address typed on the other computer.
  const std::string address = fake::approver_address(approver.uid);
  const auto approved_here = here_.wait_for(status_is("linkApproved"));
  ASSERT_TRUE(approved_here.has_value());
  EXPECT_EQ(approved_here->email, address);
  // Once approved, the code is taken out of the view, and the sign-in waits for confirm_link.
  EXPECT_EQ(approved_here->link, std::nullopt);
  EXPECT_TRUE(here_.log.wait_for("account: a signed-in device approved the code"));

  ASSERT_EQ(here.confirm_link(), kSuccess);
  const auto signed_in = here_.wait_for(status_is("signedIn"));
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->email, address);
  const auto stored = state::Stored::parse(base::as_bytes(here_.storage->text().value_or("")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->email, address);
  EXPECT_TRUE(here_.threads.wait_ended("account-link", 1));
  // After a confirmed sign-in no request may stay behind on the shared link function.
  EXPECT_EQ(link_->requests(), 0u);
}

TEST_F(DeviceLinkTest, ApprovePendingTakesTheLaterCode) {
  AccountService& first = there_.start();
  AccountService& second = here_.start();
  ASSERT_EQ(first.start_link(), kSuccess);
  // Waiting for the first code before asking for the second fixes which of the two is later.
  // Without it either worker could register first.
  ASSERT_TRUE(there_.wait_for(status_is("linkShown")).has_value());
  ASSERT_EQ(second.start_link(), kSuccess);
  ASSERT_TRUE(here_.wait_for(status_is("linkShown")).has_value());
  ASSERT_TRUE(link_->approve_pending("ada@example.com"));
  const auto approved = here_.wait_for(status_is("linkApproved"));
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->email, "ada@example.com");
  EXPECT_EQ(first.view().status, state::Status::Kind::LinkShown);
}

TEST_F(DeviceLinkTest, AnUnconfirmedApprovalExpiresAndCancelsItsTicket) {
  AccountService& here = here_.start();
  ASSERT_EQ(here.start_link(), kSuccess);
  ASSERT_TRUE(here_.wait_for(status_is("linkShown")).has_value());
  ASSERT_TRUE(link_->approve_pending("ada@example.com"));
  ASSERT_TRUE(here_.wait_for(status_is("linkApproved")).has_value());
  // Nobody confirms, so the approval lapses after 40 polls of 20 ms, about 800 ms. That is far
  // below the code's 60 s lifetime, so it is the confirmation limit that ends it.
  const auto expired = here_.wait_for(error_is("codeExpired"));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, state::Status::Kind::SignedOut);
  EXPECT_TRUE(here_.logged("the approval was not answered in time"));
  // The request is given up on a separate thread after the view has changed, so the count is
  // meaningful only once that thread has ended.
  ASSERT_TRUE(here_.threads.wait_ended("account-link-cancel", 1));
  EXPECT_EQ(link_->requests(), 0u);
  EXPECT_EQ(here.confirm_link(), 8);
}

TEST_F(DeviceLinkTest, CancelWhileShownCancelsTheTicketQuietly) {
  AccountService& here = here_.start();
  ASSERT_EQ(here.start_link(), kSuccess);
  ASSERT_TRUE(here_.wait_for(status_is("linkShown")).has_value());
  // Marks the end of the log before the cancel. The comparison at the end of the test takes the
  // lines from this index on, so it also catches a stray line from the polling worker.
  const std::size_t lines = here_.log.lines().size();
  here.cancel_link();
  const AccountView view = here.view();
  EXPECT_EQ(view.status, state::Status::Kind::SignedOut);
  EXPECT_EQ(view.error, std::nullopt);
  // Both the polling worker and the thread that gives up the ticket must have ended, or a late
  // line or a request still being removed could be missed.
  ASSERT_TRUE(here_.threads.wait_ended("account-link", 1));
  ASSERT_TRUE(here_.threads.wait_ended("account-link-cancel", 1));
  EXPECT_EQ(link_->requests(), 0u);
  const std::vector<std::string> after = here_.log.lines();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(lines), after.end()),
            std::vector<std::string>{"account: the sign-in was cancelled"});
}

TEST_F(DeviceLinkTest, SignOutWhileShownCancelsTheTicket) {
  AccountService& here = here_.start();
  ASSERT_EQ(here.start_link(), kSuccess);
  ASSERT_TRUE(here_.wait_for(status_is("linkShown")).has_value());
  here.sign_out();
  EXPECT_EQ(here_.storage->text(), kSignedOutBytes);
  ASSERT_TRUE(here_.threads.wait_ended("account-link-cancel", 1));
  // The ticket is given up once: the stopped polling worker must not start a second cancel of its
  // own.
  EXPECT_EQ(here_.threads.started("account-link-cancel"), 1u);
  EXPECT_EQ(link_->requests(), 0u);
}

// The fake, except that it refuses every poll.
class RefusingPolls final : public link::LinkFunction {
 public:
  explicit RefusingPolls(std::shared_ptr<link::LinkFunction> inner) : inner_(std::move(inner)) {}
  base::Result<link::LinkStart, link::LinkError> start(link::ApprovedKind kind) override {
    return inner_->start(kind);
  }
  base::Result<link::LinkPoll, link::LinkError> poll(const link::LinkTicket&) override {
    return base::Err{link::LinkError::Refused};
  }
  base::Result<std::string, link::LinkError> take(const link::LinkTicket& t) override {
    return inner_->take(t);
  }
  base::Result<void, link::LinkError> cancel(const link::LinkTicket& t) override {
    return inner_->cancel(t);
  }
  base::Result<link::ApprovedKind, link::LinkError> approve(std::string_view token,
                                                            const link::LinkApproval& a) override {
    return inner_->approve(token, a);
  }
  base::Result<std::string, link::LinkError> sign_out_others(
      std::string_view token, const transport::secure::keys::PublicKey& key) override {
    return inner_->sign_out_others(token, key);
  }

 private:
  std::shared_ptr<link::LinkFunction> inner_;
};

TEST(DeviceLinkEndTest, EndingsWithoutASession) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lifetime;
    // Runs before Rig::start, because link_function is copied into the config there.
    std::function<void(Rig&)> before;  // the start
    std::function<void(Rig&)> after;   // the request
    const char* error;
    const char* line;
  };
  const auto nothing = [](Rig&) {};
  const Case cases[] = {
      // Shown, polled once at once, ended.
      {"a code already past its expiry", 0ms, nothing, nothing, "codeExpired",
       "account: the shown code ended"},
      {"no code to show", 60s, [](Rig& r) { r.link->set_offline(true); }, nothing, "network",
       "account: no code to show (network)"},
      {"a link function that refuses", 60s,
       [](Rig& r) { r.link_function = std::make_shared<backend::NotConfigured>(); }, nothing,
       "notConfigured", "account: no code to show (notConfigured)"},
      {"the shown code refused", 60s,
       [](Rig& r) { r.link_function = std::make_shared<RefusingPolls>(r.link); }, nothing,
       "refused", "account: the shown code was refused (refused)"},
      // Failed polls go unreported until the code's own expiry ends it.
      {"polls failing until the expiry", 300ms, nothing,
       [](Rig& r) {
         // A failed ASSERT inside a lambda leaves only the lambda; the test body goes on and waits
         // for the error. The wait itself is needed because going offline before the code is shown
         // would end as "no code to show" instead. With a 300 ms lifetime and 20 ms polls, about
         // fifteen polls are left to fail.
         ASSERT_TRUE(r.wait_for(status_is("linkShown")).has_value());
         r.link->set_offline(true);
       },
       "codeExpired", "account: the shown code ended"},
      // The fake approves for any text; the token it then hands out names
      // no address, and the sign-in refuses it as a wrong link.
      {"an approval whose token does not sign in", 60s, nothing,
       [](Rig& r) {
         ASSERT_TRUE(r.wait_for(status_is("linkShown")).has_value());
         ASSERT_TRUE(r.link->approve_pending("no address"));
         ASSERT_TRUE(r.wait_for(status_is("linkApproved")).has_value());
         // The confirmation is accepted and the sign-in fails afterwards on its worker. The view
         // then says codeExpired, while the log line keeps the sign-in's own word, wrongLink.
         EXPECT_EQ(r.service->confirm_link(), kSuccess);
       },
       "codeExpired", "account: the approval did not sign in (wrongLink)"},
  };
  for (const Case& c : cases) {
    // The lifetime belongs to the link function, so each row builds its own and hands it to the
    // rig.
    Rig rig(std::make_shared<fake::FakeLinkFunction>(c.lifetime));
    c.before(rig);
    AccountService& service = rig.start();
    ASSERT_EQ(service.start_link(), kSuccess) << c.name;
    c.after(rig);
    const auto ended = rig.wait_for(error_is(c.error));
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_EQ(ended->status, state::Status::Kind::SignedOut) << c.name;
    EXPECT_TRUE(rig.log.wait_for(c.line)) << c.name;
  }
}

// ---- Threads that do not start ----------------------------------------------

TEST(ThreadStartTest, EachRequestFallsBackAndNotifies) {
  const Session ada{"uid-1", "ada@example.com", "fake-refresh-1"};
  struct Case {
    const char* name;
    const char* thread;
    bool signed_in;
    std::function<std::uint8_t(AccountService&)> request;
    std::uint8_t answer;
    state::Status::Kind status;
    const char* error;
  };
  // The sign-in rows answer 8 and show "unknown"; the two rows that need a session answer 9 and
  // show "error", because they report in the other family. A failed start returns to the status
  // from before the request, so those two stay signed in.
  const Case cases[] = {
      {"link", "account-sign-in", false,
       [](AccountService& s) { return s.send_link("ada@example.com", kPages); }, 8,
       state::Status::Kind::SignedOut, "unknown"},
      {"password", "account-password", false,
       [](AccountService& s) { return s.sign_in_with_password("ada@example.com", "pw"); }, 8,
       state::Status::Kind::SignedOut, "unknown"},
      {"code", "account-link", false, [](AccountService& s) { return s.start_link(); }, 8,
       state::Status::Kind::SignedOut, "unknown"},
      {"reset", "account-reset", false,
       [](AccountService& s) { return s.send_password_reset("ada@example.com"); }, 8,
       state::Status::Kind::SignedOut, "unknown"},
      {"approve", "account-approve", true,
       [](AccountService& s) { return s.approve_link("123456"); }, 9,
       state::Status::Kind::SignedIn, "error"},
      {"others", "account-sign-out-others", true,
       [](AccountService& s) { return s.sign_out_other_devices(); }, 9,
       state::Status::Kind::SignedIn, "error"},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.signed_in) rig.storage = std::make_shared<testing::ScriptedStorage>(stored_bytes(ada));
    rig.threads.refuse(c.thread);
    AccountService& service = rig.start();
    EXPECT_EQ(c.request(service), c.answer) << c.name;
    const AccountView view = service.view();
    EXPECT_EQ(view.status, c.status) << c.name;
    EXPECT_EQ(view.error, c.error) << c.name;
    EXPECT_EQ(view.notice, std::nullopt) << c.name;
    // The busy state and its end were both notified; the page last saw the end.
    const std::vector<AccountView> seen = rig.views->seen();
    // Both notifications are made on the calling thread before the request answers, so exactly two
    // can be expected without a wait.
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen.back(), view) << c.name;
  }

  Rig rig;
  rig.threads.refuse("account-sign-in");
  rig.start();
  rig.service->send_link("ada@example.com", kPages);
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{"account: the sign-in thread did not start"});
}

TEST_F(DeviceLinkTest, AConfirmationWithoutItsThreadAndACancelWithoutOne) {
  AccountService& here = here_.start();
  ASSERT_EQ(here.start_link(), kSuccess);
  ASSERT_TRUE(here_.wait_for(status_is("linkShown")).has_value());
  ASSERT_TRUE(link_->approve_pending("ada@example.com"));
  ASSERT_TRUE(here_.wait_for(status_is("linkApproved")).has_value());
  // Refusing by name works on a running service. The code is already approved here, so the failed
  // confirmation gives up the whole sign-in and does not return to linkApproved.
  here_.threads.refuse("account-custom-token");
  EXPECT_EQ(here.confirm_link(), 8);
  EXPECT_EQ(here.view().status, state::Status::Kind::SignedOut);
  EXPECT_EQ(here.view().error, "unknown");

  // A ticket no thread can give up is dropped: the request stays.
  here_.threads.refuse("account-link-cancel");
  // An earlier linkShown view is already recorded and would satisfy the wait at once. Starting the
  // search at this count makes it wait for the second code.
  const std::size_t seen = here_.views->notifications();
  ASSERT_EQ(here.start_link(), kSuccess);
  ASSERT_TRUE(here_.views->wait_for(status_is("linkShown"), seen).has_value());
  const std::size_t kept = link_->requests();
  here.cancel_link();
  // The caller sees the cancel take effect at once, whether or not the link function could be
  // told.
  EXPECT_EQ(here.view().status, state::Status::Kind::SignedOut);
  EXPECT_EQ(link_->requests(), kept);
}

}  // namespace
}  // namespace account::service
