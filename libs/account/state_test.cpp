/*
 * Pins down the text and byte forms that stored accounts, statuses and account views take, by
 * comparing them with literal expectations. Most tests walk a table of cases and attach the case's
 * name or status word to a failure, so one wrong row does not hide the others. The session, ticket
 * and link start below are shared by the tests and never changed. Stored sessions are checked
 * three ways: reading hand-written bytes, writing exact bytes, and writing then reading back. The
 * status tests come before the view tests, whose views are built from those same statuses.
 */
#include "account/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace account::state {
namespace {

using backend::BackendKind;
using backend::Session;

// Copies by length rather than up to a zero byte, so bytes such as 0xff in a case reach the parser
// unchanged.
base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }
std::string text_of(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The fields are uid, e-mail and refresh token, in that order; the expected JSON below spells out
// the same three values.
const Session kAda{"uid-1", "ada@example.com", "refresh-1"};

// A ticket of the real sizes: 22 and 43 base64url characters.
const link::LinkTicket kTicket{"q83vEjRWeJCrze8SNFZ4kA",
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"};
// The code is text, so its leading zero has to survive. The expiry is in milliseconds and does not
// fit in 32 bits.
const link::LinkStart kStart{kTicket, "042133", 1767225600000};

// Each row gives raw bytes and the session they must yield. Since every kind of unreadable content
// yields the same nullopt, the row's name is what tells the reasons apart.
TEST(StoredTest, ParseCases) {
  // The smallest complete signed-in form; several rows below are made by cutting it or adding to
  // it.
  const std::string ada =
      R"({"account":{"uid":"uid-1","email":"ada@example.com","refreshToken":"refresh-1"}})";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Session> session;
  };
  // Some rows are assembled from pieces. ada.substr(1) drops the opening brace, so the text before
  // it can open the object and give "x" twice. Dropping the last character removes only the outer
  // closing brace. The 0xff byte sits in an ordinary literal between two raw ones, because a raw
  // literal would keep the backslash as text. A key given twice spoils the object even when the
  // key is unknown, whereas a repeat nested inside an ignored value does not.
  const Case cases[] = {
      {"signed in", ada, kAda},
      {"signed out", R"({"account":null})", std::nullopt},
      {"no account key", "{}", std::nullopt},
      {"empty bytes", "", std::nullopt},
      {"an unknown key keeps the session",
       R"({"account":{"uid":"uid-1","extra":[1,{"a":null}],"email":"ada@example.com","refreshToken":"refresh-1"}})",
       kAda},
      {"an unknown top-level key, other order, white space",
       " {\"version\": 2, \"account\": {\"refreshToken\": \"refresh-1\",\n \"email\": \"ada@example.com\", "
       "\"uid\": \"uid-1\"}} ",
       kAda},
      {"a repeat inside an ignored value is not read",
       R"({"x":{"a":1,"a":2},"account":{"uid":"uid-1","email":"ada@example.com","refreshToken":"refresh-1"}})",
       kAda},
      {"the address is kept as stored",
       R"({"account":{"uid":"u","email":" Ada@Example.COM","refreshToken":"r"}})",
       Session{"u", " Ada@Example.COM", "r"}},
      {"empty uid", R"({"account":{"uid":"","email":"ada@example.com","refreshToken":"r"}})",
       std::nullopt},
      {"empty refresh token", R"({"account":{"uid":"u","email":"ada@example.com","refreshToken":""}})",
       std::nullopt},
      {"no dot after the @", R"({"account":{"uid":"u","email":"ada@example","refreshToken":"r"}})",
       std::nullopt},
      {"refreshToken missing", R"({"account":{"uid":"u","email":"ada@example.com"}})", std::nullopt},
      {"account given twice, the last signed in",
       R"({"account":null,"account":{"uid":"u","email":"ada@example.com","refreshToken":"r"}})",
       std::nullopt},
      {"uid given twice",
       R"({"account":{"uid":"u","uid":"v","email":"ada@example.com","refreshToken":"r"}})",
       std::nullopt},
      {"an unknown top-level key given twice", R"({"x":1,"x":1,)" + ada.substr(1), std::nullopt},
      {"a number for uid", R"({"account":{"uid":7,"email":"ada@example.com","refreshToken":"r"}})",
       std::nullopt},
      {"null for email", R"({"account":{"uid":"u","email":null,"refreshToken":"r"}})", std::nullopt},
      {"an object for refreshToken",
       R"({"account":{"uid":"u","email":"ada@example.com","refreshToken":{}}})", std::nullopt},
      {"account a text", R"({"account":"uid-1"})", std::nullopt},
      {"account a list", R"({"account":[]})", std::nullopt},
      {"top level a list", "[" + ada + "]", std::nullopt},
      {"top level a text", R"("account")", std::nullopt},
      {"trailing text", ada + " x", std::nullopt},
      {"a second value", ada + "{}", std::nullopt},
      {"cut short", ada.substr(0, ada.size() - 1), std::nullopt},
      {"not UTF-8",
       R"({"account":{"uid":"u)" "\xff" R"(","email":"ada@example.com","refreshToken":"r"}})",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Stored::parse(bytes_of(c.bytes)), c.session) << c.name;
}

// Compares whole texts, so key order, spacing and escaping are all part of the stored format; a
// change to any of them fails here.
TEST(StoredTest, ToBytesWritesTheExactForms) {
  EXPECT_EQ(text_of(Stored::to_bytes(Stored{})), R"({"account":null})");
  EXPECT_EQ(text_of(Stored::to_bytes(Stored{StoredSession::from(kAda)})),
            R"({"account":{"uid":"uid-1","email":"ada@example.com","refreshToken":"refresh-1"}})");
  // Escapes what JSON must, keeps other UTF-8 as it is.
  const Session odd{"u\"1", "\xc3\xa9@example.com", "line\nbreak\\"};
  EXPECT_EQ(text_of(Stored::to_bytes(Stored{StoredSession::from(odd)})),
            "{\"account\":{\"uid\":\"u\\\"1\",\"email\":\"\xc3\xa9@example.com\","
            "\"refreshToken\":\"line\\nbreak\\\\\"}}");
}

// Whatever the writer produces for a usable session, the parser must return unchanged; otherwise a
// stored session would be lost or altered on its way back.
TEST(StoredTest, WrittenSessionsParseBack) {
  // The second session adds the control byte 0x01, which JSON may hold only as an escape. The
  // third has a very short address and long texts, 300 and 2000 characters, to show that neither
  // is cut.
  for (const Session& session :
       {kAda, Session{"u\"1", "\xc3\xa9@example.com", "line\nbreak\\\x01"},
        Session{std::string(300, 'u'), "a@b.c", std::string(2000, 't')}}) {
    EXPECT_EQ(Stored::parse(Stored::to_bytes(Stored{StoredSession::from(session)})), session)
        << session.uid;
  }
  // A signed-out account has no session to return, so it reads back as none, the same result as
  // unreadable bytes.
  EXPECT_EQ(Stored::parse(Stored::to_bytes(Stored{})), std::nullopt);
}

// Checks that the storage shares no memory with its callers, neither with the bytes given to save
// nor with those returned by load.
TEST(MemoryStorageTest, KeepsItsOwnCopyOfTheLastSave) {
  MemoryStorage storage;
  auto empty = storage.load();
  ASSERT_TRUE(empty.ok());
  // Nothing saved yet is a success holding no bytes, not an error.
  EXPECT_EQ(*empty, std::nullopt);

  base::Bytes source = bytes_of("first");
  ASSERT_TRUE(storage.save(source).ok());
  // Changes the caller's buffer after the save; the stored text must still begin with a small f.
  source[0] = 'F';
  EXPECT_EQ(*storage.load(), bytes_of("first"));

  ASSERT_TRUE(storage.save(bytes_of("second")).ok());
  auto loaded = storage.load();
  ASSERT_TRUE(loaded.ok());
  // The loaded copy is emptied right after this check, and the next load must still give the full
  // text.
  EXPECT_EQ(*loaded, bytes_of("second"));
  (*loaded)->clear();
  EXPECT_EQ(*storage.load(), bytes_of("second"));
}

// Checks for each status the word, the address shown and which of the carried values can be
// reached.
TEST(StatusTest, WordsAndTheAddressShown) {
  struct Case {
    Status status;
    std::string_view word;
    std::optional<std::string> email;
    bool has_ticket;
  };
  // A shown code has a ticket but no address. An approved one keeps the ticket and may have an
  // address, and a signed-in status takes its address from the session. SigningIn and LinkApproved
  // appear twice, with and without an address.
  const Case cases[] = {
      {Status::signed_out(), "signedOut", std::nullopt, false},
      {Status::sending("ada@example.com"), "sending", "ada@example.com", false},
      {Status::link_sent("ada@example.com"), "linkSent", "ada@example.com", false},
      {Status::signing_in("ada@example.com"), "signingIn", "ada@example.com", false},
      {Status::signing_in(std::nullopt), "signingIn", std::nullopt, false},
      {Status::link_starting(), "linkStarting", std::nullopt, false},
      {Status::link_shown(kStart), "linkShown", std::nullopt, true},
      {Status::link_approved(kTicket, "bob@example.com"), "linkApproved", "bob@example.com", true},
      {Status::link_approved(kTicket, std::nullopt), "linkApproved", std::nullopt, true},
      {Status::signed_in(kAda), "signedIn", "ada@example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(word(c.status.kind()), c.word);
    EXPECT_EQ(c.status.shown_email(), c.email) << c.word;
    EXPECT_EQ(c.status.ticket() != nullptr, c.has_ticket) << c.word;
    if (c.has_ticket) {
      EXPECT_EQ(*c.status.ticket(), kTicket) << c.word;
    }
    // The whole start is available only while the code is shown; LinkApproved still has a ticket
    // but returns null here.
    EXPECT_EQ(c.status.link_start() != nullptr, c.word == "linkShown") << c.word;
    EXPECT_EQ(c.status.session() != nullptr, c.word == "signedIn") << c.word;
  }
  EXPECT_EQ(Status(), Status::signed_out());
  EXPECT_EQ(*Status::signed_in(kAda).session(), kAda);
}

// The page reads this text, so the comparison is exact: keys in fixed order, null for absent
// values, no white space.
TEST(AccountViewTest, SerializesTheExactTexts) {
  struct Case {
    const char* name;
    AccountView view;
    std::string_view json;
  };
  // The shown code is a quoted text and keeps its leading zero, while the expiry is a bare number.
  // The approved row still has a ticket in its status, yet its view has a null link.
  const Case cases[] = {
      {"not configured, signed out",
       AccountView::of(BackendKind::NotConfigured, Status::signed_out(), std::nullopt, std::nullopt),
       R"({"backend":"notConfigured","status":"signedOut","email":null,"error":null,"notice":null,"link":null})"},
      {"a refused address",
       AccountView::of(BackendKind::Fake, Status::signed_out(), "invalidEmail", std::nullopt),
       R"({"backend":"fake","status":"signedOut","email":null,"error":"invalidEmail","notice":null,"link":null})"},
      {"a shown code",
       AccountView::of(BackendKind::Fake, Status::link_shown(kStart), std::nullopt, std::nullopt),
       R"({"backend":"fake","status":"linkShown","email":null,"error":null,"notice":null,)"
       R"("link":{"code":"042133","qr":"https://kivora.example/link#q83vEjRWeJCrze8SNFZ4kA.)"
       R"(AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","expiresAtMs":1767225600000}})"},
      {"approved elsewhere: no link",
       AccountView::of(BackendKind::Fake, Status::link_approved(kTicket, "bob@example.com"),
                       std::nullopt, std::nullopt),
       R"({"backend":"fake","status":"linkApproved","email":"bob@example.com","error":null,"notice":null,"link":null})"},
      {"signed in after approving a computer",
       AccountView::of(BackendKind::Firebase, Status::signed_in(kAda), std::nullopt,
                       "computerApproved"),
       R"({"backend":"firebase","status":"signedIn","email":"ada@example.com","error":null,"notice":"computerApproved","link":null})"},
      {"an address that needs escaping",
       AccountView::of(BackendKind::Fake, Status::sending("a\"b\\c@example.com"), std::nullopt,
                       std::nullopt),
       R"({"backend":"fake","status":"sending","email":"a\"b\\c@example.com","error":null,"notice":null,"link":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.view.serialize(), c.json) << c.name;
}

TEST(AccountViewTest, LinkOnlyWhileACodeIsShown) {
  // One status of each Kind. A new Kind is not picked up by itself and has to be added to this
  // list.
  for (const Status& status :
       {Status::signed_out(), Status::sending("a@b.c"), Status::link_sent("a@b.c"),
        Status::signing_in("a@b.c"), Status::link_starting(), Status::link_shown(kStart),
        Status::link_approved(kTicket, std::nullopt), Status::signed_in(kAda)}) {
    const AccountView view = AccountView::of(BackendKind::Fake, status, std::nullopt, std::nullopt);
    EXPECT_EQ(view.link.has_value(), status.kind() == Status::Kind::LinkShown)
        << word(status.kind());
  }
}

// The largest 64-bit expiry must come out digit for digit; passing through a double would turn the
// final 615 into 616.
TEST(LinkViewTest, CarriesTheTicketOnlyInsideTheQrText) {
  const LinkView view = LinkView::from(link::LinkStart{kTicket, "000007", UINT64_MAX});
  EXPECT_EQ(view.qr, std::string(link::kLinkPagePrefix) + kTicket.id + "." + kTicket.secret);
  // With this ticket the text is 28 + 22 + 1 + 43 = 94 characters: prefix, id, dot and secret.
  EXPECT_LE(view.qr.size(), 200u);  // what the page accepts
  EXPECT_EQ(view.serialize(),
            R"({"code":"000007","qr":"https://kivora.example/link#q83vEjRWeJCrze8SNFZ4kA.)"
            R"(AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","expiresAtMs":18446744073709551615})");
}

}  // namespace
}  // namespace account::state
