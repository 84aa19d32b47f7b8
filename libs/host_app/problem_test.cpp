/*
 * Checks the problem record from three sides: the per-kind tables, equality, and the reading of
 * cable messages. Each test runs a table of cases through one loop and names the failing case in
 * its output. The cable texts are built from the USB code's own errors and constants rather than
 * typed out, so a wording that drifts away from the searched phrases fails here.
 */
#include "host_app/problem.hpp"

#include <gtest/gtest.h>

#include <string>

#include "usb_host/usb.hpp"
#include "usbmux/watcher.hpp"

namespace host_app::problem {
namespace {

// Ties the enum, kAllKinds, kind_word and carries_message to one hand-written table, so a kind
// added or moved in only one of them shows up.
TEST(ProblemTest, KindsInOrderWithTheirWordsAndWhatTheyCarry) {
  struct Case {
    Kind kind;
    const char* word;
    bool message;
  };
  const Case kCases[] = {
      {Kind::NoAnswer, "noAnswer", false},
      {Kind::Busy, "busy", false},
      {Kind::Firewall, "firewall", true},
      {Kind::UsbPrompt, "usbPrompt", true},
      {Kind::UsbDebugging, "usbDebugging", true},
      {Kind::UsbBusy, "usbBusy", true},
      {Kind::UsbDriver, "usbDriver", true},
      {Kind::UsbDriverInstalling, "usbDriverInstalling", false},
      {Kind::UsbDriverTimedOut, "usbDriverTimedOut", false},
      {Kind::UsbCableSetup, "usbCableSetup", true},
      {Kind::UsbUnavailable, "usbUnavailable", false},
      {Kind::UsbAppClosed, "usbAppClosed", false},
      {Kind::NotListening, "notListening", false},
      {Kind::VersionMismatch, "versionMismatch", false},
      {Kind::KeyChanged, "keyChanged", false},
      {Kind::DriverMissing, "driverMissing", false},
      {Kind::SetupFailed, "setupFailed", true},
      {Kind::Lost, "lost", true},
      {Kind::PortInUse, "portInUse", true},
      {Kind::WrongCode, "wrongCode", false},
      {Kind::PairingTimedOut, "pairingTimedOut", false},
      {Kind::StartTimedOut, "startTimedOut", false},
  };
  // Has to be an ASSERT: the loop below indexes kCases up to kKindCount, and a shorter table would
  // be read past its end.
  ASSERT_EQ(std::size(kCases), kKindCount);
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const Case& c = kCases[i];
    // The row's position is the expected enum value: Firewall is the third row, so it must be 2.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << c.word;
    EXPECT_EQ(kAllKinds[i], c.kind) << c.word;
    EXPECT_EQ(kind_word(c.kind), c.word);
    EXPECT_EQ(carries_message(c.kind), c.message) << c.word;

    // Every kind is given a message, also those that carry none, to show that the constructor
    // drops it there.
    const Problem p(c.kind, "why");
    EXPECT_EQ(p.message(), c.message ? std::optional<std::string_view>("why") : std::nullopt) << c.word;
    // VersionMismatch built this way still has a flag, namely false; having a value is what counts
    // here, not which one.
    EXPECT_EQ(p.device_is_older().has_value(), c.kind == Kind::VersionMismatch) << c.word;
    // Spelled out again instead of calling is_own_text, so the expectation does not depend on the
    // code it checks.
    const bool own =
        c.kind == Kind::Firewall || c.kind == Kind::SetupFailed || c.kind == Kind::Lost || c.kind == Kind::PortInUse;
    EXPECT_EQ(p.is_own_text(), own) << c.word;
  }
  EXPECT_EQ(Problem::version_mismatch(true).device_is_older(), true);
  EXPECT_EQ(Problem::version_mismatch(false).device_is_older(), false);
}

// Covers the defaulted comparison together with the constructors: Busy given "ignored" equals
// plain Busy because the text was dropped before the comparison, and UsbPrompt without a message
// equals one with an empty message.
TEST(ProblemTest, EqualOnlyWhenKindMessageAndFlagAgree) {
  struct Case {
    const char* name;
    Problem a;
    Problem b;
    bool equal;
  };
  const Case kCases[] = {
      {"same message", Problem(Kind::SetupFailed, "no display"), Problem(Kind::SetupFailed, "no display"), true},
      {"messages differ in letter case", Problem(Kind::SetupFailed, "No display"),
       Problem(Kind::SetupFailed, "no display"), false},
      {"same message, other kind", Problem(Kind::Lost, "x"), Problem(Kind::SetupFailed, "x"), false},
      {"empty and missing message", Problem(Kind::UsbPrompt), Problem(Kind::UsbPrompt, ""), true},
      {"a kind without a message drops it", Problem(Kind::Busy, "ignored"), Problem(Kind::Busy), true},
      {"flags differ", Problem::version_mismatch(true), Problem::version_mismatch(false), false},
      {"flags agree", Problem::version_mismatch(false), Problem::version_mismatch(false), true},
      {"kinds without payload", Problem(Kind::NoAnswer), Problem(Kind::Busy), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // A copy must carry kind, message and flag along, so it is compared with its source for each
    // case.
    const Problem copy = c.a;
    EXPECT_EQ(copy, c.a) << c.name;
  }
}

// Each text is tried alone and then some are joined, because only a text holding several phrases
// shows which check comes first.
TEST(ProblemTest, UsbProblemReadsTheCableLinksOwnWording) {
  using usb_host::usb::OpenError;
  const std::string app_closed = usbmux::watcher::kAppNotOpen;
  // Goes through OpenError::text() so that the phrase is found inside the full sentence a real
  // error gives.
  const std::string no_driver = OpenError{OpenError::Kind::NoWinUsbDriver, "the device has no driver yet"}.text();
  const std::string hidden = OpenError{OpenError::Kind::HiddenByDriver, "usbccgp"}.text();
  const std::string in_use = OpenError{OpenError::Kind::InUse, "Resource busy"}.text();
  // This error and the next match none of the searched phrases, so both must end as UsbPrompt with
  // their text kept.
  const std::string no_pair = OpenError{OpenError::Kind::NoBulkPair, {}}.text();
  const std::string failed = OpenError{OpenError::Kind::Failed, "cannot open the device: Access denied"}.text();
  // The words in front show that the phrase may stand anywhere in the message, not just at its
  // start.
  const std::string debugging = std::string("cannot switch: ") + std::string(kUsbDebuggingPhrase);

  struct Case {
    const char* name;
    std::string message;
    Problem expected;
  };
  // Joined rows put the phrases in a chosen order, but the order of the checks decides: in the
  // second row the app-not-open text wins with in-use and no-driver texts behind it.
  const Case kCases[] = {
      {"usbmux note", app_closed, Problem(Kind::UsbAppClosed)},
      {"app not open anywhere in the text wins over everything", "x: " + app_closed + "; " + in_use + no_driver,
       Problem(Kind::UsbAppClosed)},
      {"open error: no WinUSB driver", no_driver, Problem(Kind::UsbDriver, no_driver)},
      {"open error: hidden by a driver", hidden, Problem(Kind::UsbCableSetup, hidden)},
      {"open error: in use", in_use, Problem(Kind::UsbBusy, in_use)},
      {"open error: no bulk pair", no_pair, Problem(Kind::UsbPrompt, no_pair)},
      {"open error: other failure", failed, Problem(Kind::UsbPrompt, failed)},
      {"switch needs USB debugging", debugging, Problem(Kind::UsbDebugging, debugging)},
      {"no driver and in use: the earlier check wins", no_driver + " " + in_use,
       Problem(Kind::UsbDriver, no_driver + " " + in_use)},
      {"hidden and no driver: the earlier check wins", hidden + no_driver,
       Problem(Kind::UsbCableSetup, hidden + no_driver)},
      {"debugging and in use", debugging + in_use, Problem(Kind::UsbDebugging, debugging + in_use)},
      {"phrases are case-sensitive", "Another program is using it",
       Problem(Kind::UsbPrompt, "Another program is using it")},
      {"empty message", "", Problem(Kind::UsbPrompt, "")},
  };
  // Whole problems are compared, so the kept message is checked along with the kind, and
  // UsbAppClosed must come back with none.
  for (const auto& c : kCases) EXPECT_EQ(usb_problem(c.message), c.expected) << c.name;
}

}  // namespace
}  // namespace host_app::problem
