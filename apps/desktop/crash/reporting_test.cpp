// The crash-reporting controller against the HTTPS peer, and the panic hook
// in the child program, which reports through the same peer and dies.

#include "desktop/crash/reporting.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "account/testing/service_kit.hpp"
#include "desktop/testing/child.hpp"
#include "desktop/testing/temp_folder.hpp"
#include "desktop/testing/tls_peer_test.hpp"

namespace desktop::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::mac_http::MacHttp;

constexpr std::string_view kPathTooLong = "the data folder's path is too long";

// The event of an envelope as the peer received it: the third line.
json event_of(const ::account::testing::PeerRequest& request) {
  const std::string body = request.body_text();
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  const auto third = body.find('\n', second + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  return json::parse(body.substr(second + 1, third - second - 1), nullptr, false);
}

const json& exception_of(const json& event) { return event.at("exception").at("values").at(0); }

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A record of a SIGSEGV at 0x4010 in "sidewell", returning into the module
// `caller` (at 0x8000).
std::string record_bytes(std::uint64_t time, std::string_view version, std::string_view caller = "libc.so.6") {
  std::string bytes(record::kRecordBytes, '\0');
  record::RecordWriter writer{record::Buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())};
  writer.start(version, time, record::kOsMacos, record::kArchX86_64, 11, 0);
  writer.add_frame(0x4010);
  writer.add_frame(0x8020);
  record::ModuleInfo own;
  record::set_name(own.name, "sidewell");
  own.address = 0x4000;
  own.size = 0x1000;
  writer.add_module(own);
  record::ModuleInfo other;
  record::set_name(other.name, caller);
  other.address = 0x8000;
  other.size = 0x1000;
  writer.add_module(other);
  return bytes;
}

void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The native handler as the controller sees it, without signals.
struct FakeNative {
  std::vector<std::pair<fs::path, std::string>> armed;
  int disarmed = 0;
  std::optional<std::string_view> arm_error;

  Native native() {
    Native n;
    n.arm = [this](const fs::path& path, std::string_view version) -> base::Result<void, std::string_view> {
      armed.emplace_back(path, std::string(version));
      if (arm_error) return base::Err{*arm_error};
      return base::ok;
    };
    n.disarm = [this] { ++disarmed; };
    n.module_for = [](std::uint64_t) { return std::nullopt; };
    n.note_panic = [] {};
    n.catch_panics = false;  // the hook is process-wide: the child program tests it
    return n;
  }
};

class ReportingTest : public desktop::testing::TlsPeerTest {
 protected:
  void SetUp() override {
    TlsPeerTest::SetUp();
    if (HasFatalFailure()) return;
    auto dsn = sentry::Dsn::parse(fmt::format("https://PUB@127.0.0.1:{}/42", peer_->port()));
    ASSERT_TRUE(dsn.ok());
    dsn_.emplace(*dsn);
  }

  std::unique_ptr<CrashReporting> make(std::optional<sentry::Dsn> dsn, bool debug_build = false) {
    crash::Setup setup;
    setup.folder = folder_.path();
    setup.scrubber = scrub::Scrubber::create({});
    setup.dsn = std::move(dsn);
    setup.native = native_.native();
    setup.os_info = [] { return OsInfo{"macOS", "14.5"}; };
    setup.http = [options = client_options()] { return std::make_unique<MacHttp>(options); };
    setup.log = log_.sink();
    setup.debug_build = debug_build;
    return CrashReporting::create(std::move(setup));
  }
  std::unique_ptr<CrashReporting> make() { return make(dsn_); }

  fs::path pending() const { return folder_ / record::kFileName; }

  // The next request the peer gets, once the transport logged its answer
  // (so no post is still in flight when the test ends).
  std::optional<::account::testing::PeerRequest> posted() {
    auto request = peer_->next_request();
    if (request) {
      EXPECT_TRUE(log_.wait_for("crash reporting: a report was sent"));
    }
    return request;
  }

  desktop::testing::TempFolder folder_{"crash-reporting"};
  ::account::testing::LogLines log_;
  FakeNative native_;
  std::optional<sentry::Dsn> dsn_;
};

TEST_F(ReportingTest, WithoutAnAddressOrInADebugBuildNothingStartsAndTheRecordGoesUnread) {
  struct Case {
    bool has_dsn;
    bool debug_build;
    std::string_view line;
  };
  for (const auto& c : {Case{false, false, CrashReporting::kNotConfigured}, Case{true, true, CrashReporting::kDebugBuild}}) {
    const std::size_t before = log_.lines().size();
    put(pending(), record_bytes(now_seconds(), "0.1.2"));
    auto reporting = make(c.has_dsn ? dsn_ : std::nullopt, c.debug_build);
    reporting->start(true);
    EXPECT_FALSE(fs::exists(pending())) << c.line;
    put(pending(), "left again");
    reporting->set_enabled(true);
    EXPECT_FALSE(fs::exists(pending())) << c.line;
    const auto lines = log_.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              std::vector<std::string>{std::string(c.line)});
  }
  EXPECT_TRUE(native_.armed.empty());
  EXPECT_EQ(peer_->sync()->requests, 0u);
}

TEST_F(ReportingTest, SwitchingOnAndOffOnceEach) {
  auto reporting = make();
  reporting->set_enabled(false);  // off while off: no line
  reporting->start(true);
  reporting->set_enabled(true);  // on while on: nothing more
  ASSERT_EQ(native_.armed.size(), 1u);
  EXPECT_EQ(native_.armed[0].first, pending());
  EXPECT_EQ(native_.armed[0].second, "0.1.2");

  reporting->set_enabled(false);
  put(pending(), "left");
  reporting->set_enabled(false);  // off while off still deletes
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(native_.disarmed, 1);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{std::string(CrashReporting::kOn),
                                                    std::string(CrashReporting::kTurnedOff)}));

  native_.arm_error = kPathTooLong;
  reporting->set_enabled(true);
  EXPECT_EQ(log_.lines().back(),
            "crash reporting: on for panics only (native crashes: the data folder's path is too long)");
  EXPECT_EQ(native_.armed.size(), 2u);
}

TEST_F(ReportingTest, ARecordOfTheLastRunIsReportedOnceWithItsOwnRelease) {
  put(pending(), record_bytes(now_seconds() - 29 * 24 * 3600, "0.0.9"));
  auto reporting = make();
  reporting->start(true);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{std::string(CrashReporting::kOn),
                                                    std::string(CrashReporting::kReporting)}));
  const auto request = posted();
  ASSERT_TRUE(request);
  const json event = event_of(*request);
  ASSERT_TRUE(event.is_object()) << request->body_text();
  EXPECT_EQ(event["release"], "kivora@0.0.9");  // the version that crashed
  EXPECT_EQ(event["environment"], "testers");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(exception_of(event)["value"], "native crash in sidewell+0x10 (signal 11, address 0x0)");
  EXPECT_EQ(event["contexts"], json::parse(R"({"os":{"type":"os","name":"macOS","version":"14.5"}})"));
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_FALSE(event.contains("user"));
  EXPECT_NE(request->header("X-Sentry-Auth").value_or("").find("sentry_client=kivora/0.1.2"), std::string::npos);
}

TEST_F(ReportingTest, RecordsThatAreNotReported) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;
    std::vector<std::string> lines;  // after "on"
  };
  const Case cases[] = {
      {"31 days old", [](const fs::path& p) { put(p, record_bytes(now_seconds() - 31 * 24 * 3600, "0.1.2")); },
       {std::string(CrashReporting::kTooOld)}},
      {"4,615 bytes", [](const fs::path& p) { put(p, record_bytes(now_seconds(), "0.1.2").substr(1)); },
       {std::string(CrashReporting::kUnreadable)}},
      {"4,617 bytes", [](const fs::path& p) { put(p, record_bytes(now_seconds(), "0.1.2") + "x"); },
       {std::string(CrashReporting::kUnreadable)}},
      {"another magic", [](const fs::path& p) { put(p, "KIVOCRS2" + record_bytes(now_seconds(), "0.1.2").substr(8)); },
       {std::string(CrashReporting::kUnreadable)}},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       {std::string(CrashReporting::kUnreadable)}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       {"crash reporting: cannot delete crash-pending.bin: Is a directory", std::string(CrashReporting::kUnreadable)}},
  };
  for (const auto& c : cases) {
    const std::size_t before = log_.lines().size();
    c.leave(pending());
    auto reporting = make();
    reporting->start(true);
    auto lines = log_.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected = {std::string(CrashReporting::kOn)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected) << c.name;
    reporting->set_enabled(false);
    std::error_code ignored;
    fs::remove(pending(), ignored);
  }
}

TEST_F(ReportingTest, NamesOfTheStatesAreScrubbedFromReports) {
  auto reporting = make();
  reporting->observe(json::parse(R"({"hostName":"studio","pairing":{"code":"123 456","forDevice":null},
                                     "devices":{"name":"not a list"}})"));
  // The record's images carry the code in both its forms.
  std::string bytes = record_bytes(now_seconds(), "0.1.2", "123456");
  std::copy_n("123 456\0", 8, bytes.data() + record::at::kModules + record::at::kSlotName);
  put(pending(), bytes);
  reporting->start(true);
  const auto request = posted();
  ASSERT_TRUE(request);
  const json event = event_of(*request);
  EXPECT_EQ(exception_of(event)["value"], "native crash in <code>+0x10 (signal 11, address 0x0)");
  EXPECT_EQ(exception_of(event)["stacktrace"]["frames"], json::parse(R"([
      {"instruction_addr":"0x8020","package":"<code>","in_app":false},
      {"instruction_addr":"0x4010","package":"<code>","in_app":false}])"));
  const json& images = event["debug_meta"]["images"];
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]["code_file"], "<code>");
  EXPECT_EQ(images[1]["code_file"], "<code>");
}

TEST(NamesOfState, WhatIsLearnedAndInWhichOrder) {
  const json state = json::parse(R"({
      "hostName": "studio", "network": {"name": "HomeNet", "category": "home"},
      "pairing": {"code": "123 456", "forDevice": "Tom's iPad"},
      "orientationPrompt": {"id": "ab", "device": "Ann's Tab", "question": "?"},
      "session": {"device": "Pixel", "displayName": "Pixel 8"},
      "otherSessions": [{"device": "Fold", "displayName": 7}, "not an object"],
      "devices": [{"name": "Tab S9", "displayName": "Tab", "nickname": null}],
      "paired": [{"name": "iPad Pro", "displayName": "Pro", "nickname": "Studio pad"}]})");
  const std::vector<scrub::LearnedName> expected = {
      {"studio", "<computer>"}, {"HomeNet", "<network>"}, {"Tom's iPad", "<device>"}, {"Ann's Tab", "<device>"},
      {"123 456", "<code>"},    {"123456", "<code>"},     {"Pixel", "<device>"},      {"Pixel 8", "<device>"},
      {"Fold", "<device>"},     {"Tab S9", "<device>"},   {"Tab", "<device>"},        {"iPad Pro", "<device>"},
      {"Pro", "<device>"},      {"Studio pad", "<device>"}};
  EXPECT_EQ(names_of_state(state), expected);

  for (const char* odd : {R"({"devices": {"name": "x"}, "paired": "x", "hostName": 5})", "[]", "null",
                          R"({"pairing": {"code": 123456}, "session": null})"})
    EXPECT_TRUE(names_of_state(json::parse(odd)).empty()) << odd;
}

// A transport that keeps what it is given.
struct KeptTransport : sentry::Transport {
  std::vector<sentry::Envelope> sent;
  void send_envelope(sentry::Envelope envelope) override { sent.push_back(std::move(envelope)); }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

TEST(SharedScrubber, AReportOnTheThreadThatChangesTheScrubberIsDropped) {
  // As when "host-app" panics inside add_names: the report's before-send
  // runs while its own thread holds the write lock.
  auto scrubber = std::make_shared<SharedScrubber>(scrub::Scrubber::create({}));
  auto transport = std::make_shared<KeptTransport>();
  auto dsn = sentry::Dsn::parse("https://PUB@127.0.0.1:1/42");
  ASSERT_TRUE(dsn.ok());
  sentry::Client client(sentry::ClientOptions{*dsn, "kivora@0.1.2", "testers",
                                              [scrubber](json e) { return scrubber->scrub(std::move(e)); },
                                              transport});
  const json event = {{"message", "code 123456"}};
  std::string inside = "(not run)";
  scrubber->write([&](scrub::Scrubber& s) {
    const scrub::LearnedName code[] = {{"123456", "<code>"}};
    s.add_names(code);
    inside = client.capture_event(event);
  });
  EXPECT_EQ(inside, "");
  EXPECT_TRUE(transport->sent.empty());

  EXPECT_NE(client.capture_event(event), "");  // elsewhere it is scrubbed and sent
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].items.at(0).payload["message"], "code <code>");
}

// ---- The child program: panics reported as it dies ------------------

const char* const kChild = SIDEWELL_CRASH_CHILD;

class ChildReportTest : public ReportingTest {
 protected:
  desktop::testing::ChildEnd run(std::string_view mode) {
    return desktop::testing::run_child(
        {kChild, "report", std::string(mode), folder_.path().string(), dsn_->text(), ca_->ca_file.string()},
        {"HOME=" + folder_.path().string(),
         "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0"});
  }
  static std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// More than the code of the child's function that fails, sanitized.
constexpr std::uint64_t kSmallFunctionBytes = 4096;

TEST_F(ChildReportTest, APanicIsReportedOnceAndThenGoesOn) {
  struct Case {
    const char* mode;
    bool reported;
    std::string_view previous_hook;  // what the hook before ours prints
    bool located;
  };
  const Case cases[] = {
      {"panic", true, ": boom ", true},
      {"off-on", true, ": boom ", true},
      {"uncaught", true, "uncaught exception: boom ", false},
      {"off", false, ": boom ", true},
  };
  for (const auto& c : cases) {
    const auto before = peer_->sync()->requests;
    const auto end = run(c.mode);
    ASSERT_TRUE(end.finished) << c.mode;
    EXPECT_EQ(end.signal, SIGABRT) << c.mode << "\n" << end.out << end.err;
    EXPECT_EQ(count(end.err, c.previous_hook), 1u) << c.mode << "\n" << end.err;
    EXPECT_FALSE(fs::exists(pending())) << c.mode;  // the abort of a panic is no native crash
    if (!c.reported) {
      EXPECT_EQ(peer_->sync()->requests, before) << c.mode;
      continue;
    }
    const auto request = peer_->next_request();
    ASSERT_TRUE(request) << c.mode;
    EXPECT_EQ(peer_->sync()->requests, before + 1) << c.mode;
    const json event = event_of(*request);
    ASSERT_TRUE(event.is_object()) << c.mode;
    const json& e = exception_of(event);
    EXPECT_EQ(e["type"], "panic") << c.mode;
    EXPECT_EQ(e["mechanism"], json::parse(R"({"type":"panic","handled":false})")) << c.mode;
    const std::string value = e["value"];
    EXPECT_TRUE(value.starts_with(c.located ? "boom ~/x (at " : "boom ~/x [thread engine]")) << value;
    EXPECT_TRUE(value.ends_with(" [thread engine]")) << value;
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "kivora@0.1.2");
    EXPECT_EQ(event["contexts"], json::parse(R"({"os":{"type":"os","name":"macOS","version":"14.5"}})"));
    EXPECT_FALSE(event.contains("server_name"));
    EXPECT_FALSE(event.contains("user"));
    // Frames carry their images: the child's own code among them.
    const json& frames = e["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 2u) << c.mode;
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const json& f) {
      return f.value("package", "") == "sidewell_crash_child" && f.value("in_app", false);
    })) << frames.dump();
    EXPECT_FALSE(event["debug_meta"]["images"].empty()) << c.mode;
    if (!c.located) continue;
    // The innermost frame is the failing call's, in the child's function
    // that calls base::panic, and the next is where that function returns
    // to: none of the hook's own frames comes first.
    unsigned long long failing = 0, returns_to = 0;
    const auto said = end.out.find("fails in ");
    ASSERT_NE(said, std::string::npos) << end.out;
    ASSERT_EQ(std::sscanf(end.out.c_str() + said, "fails in %llx returning to %llx", &failing, &returns_to), 2);
    const auto address = [&](std::size_t from_inside) {
      return std::stoull(frames[frames.size() - 1 - from_inside].value("instruction_addr", "0"), nullptr, 16);
    };
    EXPECT_GT(address(0), failing) << frames.dump();
    EXPECT_LT(address(0), failing + kSmallFunctionBytes) << frames.dump();
    EXPECT_EQ(address(1), returns_to) << frames.dump();
  }
}

TEST_F(ReportingTest, ANativeCrashOfTheChildIsReportedAtTheNextStart) {
  const auto end = desktop::testing::run_child(
      {kChild, "native", "null-write", pending().string()},
      {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0"});
  ASSERT_EQ(end.signal, SIGSEGV) << end.err;
  ASSERT_TRUE(fs::exists(pending()));

  auto reporting = make();
  reporting->start(true);
  const auto request = posted();
  ASSERT_TRUE(request);
  const json event = event_of(*request);
  const json& e = exception_of(event);
  EXPECT_EQ(e["type"], "SIGSEGV");
  const std::string value = e["value"];
  EXPECT_TRUE(value.starts_with("native crash in sidewell_crash_child+0x")) << value;
  EXPECT_TRUE(value.ends_with(" (signal 11, address 0x0)")) << value;
  const json& frames = e["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back()["package"], "sidewell_crash_child");  // the crash, innermost
  EXPECT_EQ(frames.back()["in_app"], true);
  EXPECT_EQ(event["debug_meta"]["images"][0]["code_file"], "sidewell_crash_child");
}

}  // namespace
}  // namespace desktop::crash
