// The program from outside, in a network namespace of its own: it lists a
// device its search finds, pairs it with the code it prints, streams to it,
// takes operations on standard input, keeps the nickname in "settings.ini"
// and stops cleanly on SIGTERM, or when its standard output is gone; a port
// held elsewhere is told once on standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_app/app_state.hpp"
#include "host_app/files.hpp"
#include "host_app/testing/fake_device.hpp"
#include "host_app/testing/files.hpp"
#include "host_core/testing/device_session.hpp"
#include "protocol/control.hpp"
#include "tools/testing/program.hpp"
#include "transport/secure/pairing.hpp"
#include "transport/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using host_app::testing::FakeDevice;
using nlohmann::json;
using tools::testing::Program;
using transport::net::IpAddr;
using transport::net::SocketAddr;

// The same id goes into the pad's announcement, the connect id the tests look for and the
// DeviceIntro, so the device that connects is the one the search listed.
constexpr std::uint64_t kPadId = 0x5151;
// Inside the test's own network namespace nothing else listens.
constexpr std::uint16_t kPortBase = 40200;

// The search target and invite port point at the fake device's own socket, so nothing depends on
// broadcast or on the default invite port. The engine takes three ports from the base: TCP 40200,
// TCP 40201 and UDP 40202.
std::vector<std::string> engine_args(const host_app::testing::TempFolder& data, const FakeDevice& device) {
  return {"--platform", "test", "--data-dir", (data / "data").string(), "--port-base", std::to_string(kPortBase),
          "--search-target", device.address().to_string(), "--invite-port", std::to_string(device.address().port)};
}

// Any value counts, even an empty one, since getenv gives null only for a variable that is not
// set.
bool needs_private_network() { return std::getenv("SIDEWELL_NO_PRIVATE_NETWORK") != nullptr; }

// The JSON after a line's prefix, or null.
json payload(const std::optional<std::string>& line);

// The next answer to `operation`, past the answers to earlier requests.
json answer_to(Program& program, std::string_view operation) {
  // When no answer comes in 10 s the result is a JSON null. Comparing it, or a member looked up in
  // it, then fails the caller's expectation instead of throwing.
  return payload(program.line_where(
      [&](const std::string& l) {
        // The prefix has to be tested first: banner lines are not JSON, and looking up a member in
        // the discarded value they parse to would throw.
        return l.starts_with("answer ") && payload(l)["operation"] == operation;
      },
      10s));
}


json payload(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  // Only the first space separates, as later ones belong to the JSON. In "answer {...}" it is at
  // 6, so parsing starts at 7.
  const auto space = line->find(' ');
  if (space == std::string::npos) return nullptr;
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false.
  return json::parse(line->substr(space + 1), nullptr, false);
}

// Every line the program wrote on standard output, once it has ended.
std::vector<std::string> all_output(Program& program) {
  // Lines that earlier waits already took come first and the rest follow, which keeps the order of
  // printing that the check for repeated states needs.
  std::vector<std::string> lines = program.output_taken();
  const auto rest = program.rest_of_output(10s);
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

// The states printed, in order.
std::vector<std::string> states(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Dropping the other lines makes two states neighbours even when an answer was printed between
    // them. That matches Window, which compares each state with the last state printed, whatever
    // came between.
    if (line.starts_with("sw-state ")) out.push_back(line);
  }
  return out;
}

// One long run in which each stage feeds the next: the listed device gives the connect id, the
// printed code lets it pair, and the paired key names it for the nickname. The session is still
// open when SIGTERM comes, so the stop has a live stream to end.
TEST(SidewellEngine, PairsAndStreamsThroughItsStandardStreamsAndStopsOnSigterm) {
  if (needs_private_network()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
  FakeDevice pad;
  pad.announce({{kPadId, 640, 400, 60'000, 55, "Term Pad", "Tab 9"}});
  host_app::testing::TempFolder data;
  Program program(SIDEWELL_ENGINE, engine_args(data, pad));
  ASSERT_TRUE(program.started());
  // Window prints the banner at the first "ready" state, so this line also tells that the ports
  // are bound. The whole banner is written at once, which is why 1 s is enough for the line after
  // it.
  ASSERT_TRUE(program.line_starting("sidewell-engine: serving", 20s));
  EXPECT_EQ(program.line_starting("  network ", 1s), fmt::format("  network   0.0.0.0:{} (control over TCP, video over UDP)", kPortBase));

  const std::string connect = host_app::view::connect_id(host_app::devices::DeviceKey::network(kPadId));
  ASSERT_TRUE(program.line_where(
      [&](const std::string& l) { return l.starts_with("sw-state ") && l.find(connect) != std::string::npos; }, 20s));

  // Bad lines get one error line each and change nothing.
  for (const char* bad : {"not json", "[]", "[\"connect\"]", "[\"launch\"]", "[\"set_favorite\",\"forget:00\",1]"}) {
    // Each line falls at a different check in run_line: it does not parse, it is empty, it lacks
    // the one argument, it names no operation, or it passes the number 1 where a boolean is
    // required.
    ASSERT_TRUE(program.send_line(bad));
    // Answers are matched too, so a bad line that was accepted fails at once with its text shown
    // and not after a 10 s wait.
    const auto answer = program.line_where(
        [](const std::string& l) { return l.starts_with("error ") || l.starts_with("answer "); }, 10s);
    ASSERT_TRUE(answer) << bad;
    EXPECT_TRUE(answer->starts_with("error {\"reason\":")) << bad << " gave " << *answer;
  }
  // A malformed id is refused silently: the answer is false.
  ASSERT_TRUE(program.send_line(R"(["forget","forget:12"])"));
  // One string is the right shape for "forget", so run_line answers instead of printing an error;
  // the false is what the service itself returned.
  EXPECT_EQ(answer_to(program, "forget"), (json{{"operation", "forget"}, {"result", false}}));

  ASSERT_TRUE(program.send_line(R"(["pair_new_device"])"));
  const auto shown = program.line_starting("pairing: code ", 20s);
  ASSERT_TRUE(shown);
  // "pairing: code " is 14 characters long and the code is the 7 after it, followed by " for " and
  // the device. A change to Window's wording or to the code's length has to be made here as well.
  const auto code = transport::secure::pairing::PairingCode::parse(shown->substr(14, 7));
  ASSERT_TRUE(code) << *shown;

  ASSERT_TRUE(program.send_line(json::array({"connect", connect}).dump()));
  EXPECT_EQ(answer_to(program, "connect"), (json{{"operation", "connect"}, {"result", true}}));
  ASSERT_TRUE(pad.wait_for_invites(1));
  const auto invite = pad.invites().front();
  EXPECT_EQ(invite.control_port, kPortBase);
  auto dial = host_core::testing::dial_network(SocketAddr{IpAddr::v4(127, 0, 0, 1), invite.control_port});
  ASSERT_TRUE(dial.ok()) << dial.error();
  const auto identity = transport::secure::keys::Identity::generate();
  const host_core::testing::DeviceIntro intro{kPadId, "Term Pad", protocol::auth::PairingMethod::Code, false, &*code};
  auto session = host_core::testing::DeviceSession::start(std::move(dial).value(), identity, intro,
                                                          host_core::testing::small_hello());
  ASSERT_TRUE(session.ok()) << session.error();
  // The condition waits only 20 ms for a line, so that control soon returns to the session, which
  // has to be pumped for the stream to come up.
  ASSERT_TRUE(session->pump_until(
      [&] {
        return program
            .line_where(
                [](const std::string& l) {
                  return l.starts_with("sw-state ") && l.find(R"("state":"streaming")") != std::string::npos;
                },
                20ms)
            .has_value();
      },
      30s));

  // The nickname is set under an id made from the device's public key, not from kPadId, so it
  // needs the identity that was just paired.
  const std::string forget = "forget:" + identity.public_key().to_hex();
  ASSERT_TRUE(program.send_line(json::array({"set_nickname", forget, "Desk pad"}).dump()));
  EXPECT_EQ(answer_to(program, "set_nickname")["result"], true);
  // The answer does not have to mean that the file is written, so the file is polled while the
  // session is kept going. A file not there yet reads as empty text.
  ASSERT_TRUE(session->pump_until(
      [&] {
        return host_app::testing::read_file(data / "data" / "settings.ini")
                   .value_or("")
                   .find("nickname=Desk pad") != std::string::npos;
      },
      20s));

  // In the raw string \n and \r stay as backslash escapes, so the request is a single line on
  // standard input. The JSON parser turns them into real line breaks only inside the program.
  ASSERT_TRUE(program.send_line(R"(["log_line","first\nsecond\r\nthird"])"));
  EXPECT_EQ(answer_to(program, "log_line"), (json{{"operation", "log_line"}, {"result", nullptr}}));

  const auto started = std::chrono::steady_clock::now();
  const auto exit_code = program.stop(SIGTERM, 2s);
  ASSERT_TRUE(exit_code.has_value()) << "still running 2 s after SIGTERM";
  EXPECT_EQ(*exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto log = host_app::testing::read_file(data / "data" / "logs" / "sidewell.log").value_or("");
  EXPECT_TRUE(log.ends_with("app: stopped\n")) << log;
  // Each line break character became one space: \n gives one, \r\n gives two, hence the double
  // space before "third". The Z and the line feed pin both ends of the text.
  EXPECT_NE(log.find("Z first second  third\n"), std::string::npos) << "a handed line stays one line: " << log;

  const auto printed = states(all_output(program));
  EXPECT_EQ(std::adjacent_find(printed.begin(), printed.end()), printed.end()) << "a state printed twice in a row";
}

// A held port is not a failed start: the program keeps running in the "failed" state, still
// listens for signals and exits with 0. The listener lives to the end of the test, so the engine
// can never become ready.
TEST(SidewellEngine, WithItsPortHeldItSaysSoOnceOnStandardErrorAndNeverThatItServes) {
  if (needs_private_network()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
  FakeDevice pad;
  host_app::testing::TempFolder data;
  // Another host listens on the control port.
  auto held = transport::tcp::TcpListener::bind(SocketAddr{IpAddr::v4(0, 0, 0, 0), kPortBase});
  ASSERT_TRUE(held.ok()) << held.error();
  Program program(SIDEWELL_ENGINE, engine_args(data, pad));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.line_where(
      [](const std::string& l) { return l.starts_with("sw-state ") && payload(l)["engine"]["state"] == "failed"; },
      20s));
  const auto told = program.log_holding("sidewell-engine: ", 10s);
  ASSERT_TRUE(told);
  EXPECT_NE(told->find(fmt::format("0.0.0.0:{}", kPortBase)), std::string::npos) << *told;
  EXPECT_NE(told->find("Address already in use"), std::string::npos) << *told;

  EXPECT_EQ(program.stop(SIGTERM, 5s), 0);
  // The first telling was taken above, so the port's number must not turn up in what is left.
  // Window remembers the last reason and tells only a different one, or the same one after the
  // state has left "failed".
  for (const auto& line : program.rest_of_log(10s)) EXPECT_EQ(line.find(std::to_string(kPortBase)), line.npos) << line;
  for (const auto& line : all_output(program)) EXPECT_FALSE(line.starts_with("sidewell-engine: serving")) << line;
}

TEST(SidewellEngine, EndsWithinFiveSecondsOnceItsStandardOutputIsGone) {
  if (needs_private_network()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
  FakeDevice pad;
  host_app::testing::TempFolder data;
  Program program(SIDEWELL_ENGINE, engine_args(data, pad));
  ASSERT_TRUE(program.started());
  // As `sidewell-engine | head -1` does.
  ASSERT_TRUE(program.line_where([](const std::string&) { return true; }, 20s));
  // The program ignores SIGPIPE, so it does not die of this. It notices either the hang-up in its
  // poll, which wakes at least every 250 ms, or a failed flush, and then stops as it does on a
  // signal.
  program.close_output();
  // Signal 0 asks for nothing, so the program has to end by itself.
  EXPECT_EQ(program.stop(0, 5s), 0) << "still running 5 s after its standard output went";
  EXPECT_TRUE(transport::tcp::TcpListener::bind(SocketAddr{IpAddr::v4(0, 0, 0, 0), kPortBase}).ok())
      << "the port is free again";
  // Being able to take the lock shows that the ended program no longer holds the data folder.
  EXPECT_TRUE(host_app::files::SingleInstance::acquire(data / "data" / "instance.lock").ok());
}

// The lock is taken at the path the engine uses and held throughout. AppService::start then fails,
// and run() prints the reason and the state and returns 1 before it starts its request thread.
TEST(SidewellEngine, AFailedStartPrintsTheFailureStateAndExitsWithOne) {
  if (needs_private_network()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
  FakeDevice pad;
  host_app::testing::TempFolder data;
  // Another engine holds the folder's lock.
  auto held = host_app::files::SingleInstance::acquire(data / "data" / "instance.lock");
  ASSERT_TRUE(held.ok());
  Program program(SIDEWELL_ENGINE, engine_args(data, pad));
  ASSERT_TRUE(program.started());
  const auto state = payload(program.line_starting("sw-state ", 20s));
  // The value is const, so a member lookup on null would throw; this check ends the test first
  // when no state came.
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["engine"]["state"], "failed");
  EXPECT_NE(state.dump().find("KIVORA is already running"), std::string::npos) << state.dump();
  EXPECT_TRUE(program.log_holding("sidewell-engine: cannot start: KIVORA is already running", 10s));
  EXPECT_EQ(program.stop(0, 10s), 1);
}

// Options are parsed before any socket is opened, so this test needs no private network.
TEST(SidewellEngine, RefusesBadArgumentsWithUsage) {
  struct Case {
    const char* shows;
    std::vector<std::string> args;
    const char* says = nullptr;  // the mistake's words, when more than the argument
  };
  // 65533 is the highest base, as it uses 65533, 65534 and 65535; 65534 would need a port 65536.
  // Cases that leave out the third member get a null `says` and look for the argument itself.
  const Case kCases[] = {
      {"an unknown argument", {"--frobnicate"}},
      {"a port base of 0", {"--port-base", "0"}},
      {"a port base past the last three ports", {"--port-base", "65534"}},
      {"no devices at all", {"--max-devices", "0"}, "--max-devices must be 1 to 8"},
      {"more devices than a Mac serves", {"--max-devices", "9"}, "--max-devices must be 1 to 8, not \"9\""},
      {"a search target without a port", {"--search-target", "127.0.0.1"}},
      {"an invite port that is not a number", {"--invite-port", "4780x"}},
      {"a missing value", {"--data-dir"}},
      {"an unknown platform", {"--platform", "windows"}},
      {"a keychain folder without a value", {"--keychain-dir"}},
  };
  for (const auto& c : kCases) {
    Program program(SIDEWELL_ENGINE, c.args);
    ASSERT_TRUE(program.started()) << c.shows;
    // The mistake names the word, then the usage follows.
    EXPECT_TRUE(program.log_holding(c.says ? c.says : c.args[0], 10s)) << c.shows;
    EXPECT_TRUE(program.log_holding("usage: sidewell-engine", 10s)) << c.shows;
    EXPECT_EQ(program.stop(0, 10s), 2) << c.shows;
  }
}

// ---- over the stand-in Mac ----

constexpr std::uint16_t kMacPortBase = 40300;

// The pictures' virtual displays, from the stand-in's trace: made, released.
std::pair<int, int> virtual_displays(const std::filesystem::path& trace) {
  int made = 0, released = 0;
  // A trace that does not exist reads as empty text and gives {0, 0}, so a caller also has to
  // check that something was made.
  std::istringstream lines(host_app::testing::read_file(trace).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    // An initWithDescriptor: entry without a display in its detail is not counted, so no release
    // is expected for it.
    if (entry["name"] == "initWithDescriptor:" && entry["detail"].contains("display")) ++made;
    if (entry["name"] == "virtual display released") ++released;
  }
  return {made, released};
}

// This host's key as the log names it, once per start.
std::vector<std::string> host_keys(const std::string& log) {
  std::vector<std::string> keys;
  const std::string prefix = "pairing: this host's key is ";
  for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    const auto start = at + prefix.size();
    // The key runs from the end of the prefix to the next comma. With a match at 100 and a comma
    // at 144, it starts at 128 and is 16 characters long. Without a comma substr takes the rest of
    // the log.
    keys.push_back(log.substr(start, log.find(',', start) - start));
  }
  return keys;
}

TEST(SidewellEngine, OnTheStandInMacItPairsStreamsAndKeepsItsKeyAcrossARestart) {
  if (needs_private_network()) GTEST_SKIP() << "needs a private network namespace (unshare -n)";
  FakeDevice pad;
  pad.announce({{kPadId, 1024, 768, 60'000, 55, "Mac Pad", "Tab 11"}});
  host_app::testing::TempFolder folder;
  const std::filesystem::path trace = folder / "trace.jsonl";
  ::setenv("SIDEWELL_SIM_TRACE", trace.c_str(), 1);
  ::unsetenv("SIDEWELL_KEYCHAIN_ACCOUNT");
  const std::vector<std::string> args{"--data-dir", (folder / "data").string(), "--keychain-dir",
                                      (folder / "keychain").string(), "--port-base", std::to_string(kMacPortBase),
                                      "--search-target", pad.address().to_string(), "--invite-port",
                                      std::to_string(pad.address().port)};
  const std::string connect = host_app::view::connect_id(host_app::devices::DeviceKey::network(kPadId));
  protocol::control::Hello hello = host_core::testing::small_hello();
  hello.display_width = 1024;
  hello.display_height = 768;
  // Made once, outside the lambda, so that the second run presents the key paired in the first.
  const auto identity = transport::secure::keys::Identity::generate();

  // Starts the program, has the device connect with `intro`, and stops it
  // with SIGTERM once 10 frames came.
  const auto run = [&](bool pair) {
    // A failed ASSERT leaves only this lambda, which must therefore return void; the test itself
    // goes on after the call.
    Program program(SIDEWELL_ENGINE, args);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.line_starting("sidewell-engine: serving the simulated Mac's screens", 20s));
    EXPECT_EQ(program.line_starting("  network ", 1s),
              fmt::format("  network   0.0.0.0:{} (control over TCP, video over UDP)", kMacPortBase));
    ASSERT_TRUE(program.line_where(
        [&](const std::string& l) {
          // This matches the printed text, so it relies on "mode" following "state" directly and
          // on JSON without spaces.
          return l.starts_with("sw-state ") && l.find(R"("state":"ready","mode":"extend")") != std::string::npos &&
                 l.find(connect) != std::string::npos;
        },
        20s));
    std::optional<transport::secure::pairing::PairingCode> code;
    if (pair) {
      ASSERT_TRUE(program.send_line(R"(["pair_new_device"])"));
      const auto shown = program.line_starting("pairing: code ", 20s);
      ASSERT_TRUE(shown);
      code = transport::secure::pairing::PairingCode::parse(shown->substr(14, 7));
      ASSERT_TRUE(code) << *shown;
    }
    ASSERT_TRUE(program.send_line(json::array({"connect", connect}).dump()));
    // The pad outlives both programs and keeps its invites, so the second run waits for a total of
    // 2 and takes the last. Waiting for 1 would return at once with the old invite.
    ASSERT_TRUE(pad.wait_for_invites(pair ? 1 : 2));
    const auto invite = pad.invites().back();
    EXPECT_EQ(invite.control_port, kMacPortBase);
    auto dial = host_core::testing::dial_network(SocketAddr{IpAddr::v4(127, 0, 0, 1), invite.control_port});
    ASSERT_TRUE(dial.ok()) << dial.error();
    // Only the chosen branch is evaluated, so the empty `code` of the second run is never
    // dereferenced. The intro points into `code`, which has to outlive it.
    const host_core::testing::DeviceIntro intro =
        pair ? host_core::testing::DeviceIntro{kPadId, "Mac Pad", protocol::auth::PairingMethod::Code, false, &*code}
             : host_core::testing::DeviceIntro{kPadId, "Mac Pad", protocol::auth::PairingMethod::NoPairing, true,
                                               nullptr};
    auto session = host_core::testing::DeviceSession::start(std::move(dial).value(), identity, intro, hello);
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->accept().stream_width, 1024);
    ASSERT_TRUE(session->pump_until([&] { return session->video().frames().size() >= 10; }, 30s));
    EXPECT_TRUE(program.log_holding("host: created virtual display", 10s));

    const auto stopping = std::chrono::steady_clock::now();
    // Displays are removed on the main queue, so this also covers the main thread pumping while
    // the request thread shuts the engine down.
    const auto exit_code = program.stop(SIGTERM, 5s);
    ASSERT_TRUE(exit_code.has_value()) << "still running 5 s after SIGTERM";
    EXPECT_EQ(*exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  };

  run(true);
  const auto [made, released] = virtual_displays(trace);
  EXPECT_GE(made, 1);
  EXPECT_EQ(released, made) << "every virtual display is released before the program ends";
  std::vector<std::filesystem::path> items;
  for (const auto& e : std::filesystem::directory_iterator(folder / "keychain")) items.push_back(e.path());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::filesystem::status(items[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  run(false);
  const auto log = host_app::testing::read_file(folder / "data" / "logs" / "sidewell.log").value_or("");
  const auto keys = host_keys(log);
  // One log file gathers both starts, each naming the key once. Equal keys show that the second
  // start read the stored key and did not make a new one.
  ASSERT_EQ(keys.size(), 2u) << log;
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(log.find(", 1 paired device(s), keys in the Keychain (com.farrowgate.sidewell.host-keys, host)"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("app: stopped\n")) << log;
  EXPECT_EQ(virtual_displays(trace).first, virtual_displays(trace).second);
}

}  // namespace
