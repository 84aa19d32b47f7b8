#include "macos_host/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/hex.hpp"

namespace macos_host::report {
namespace {

namespace fs = std::filesystem;
using host_core::session::SessionReport;

// A scratch folder of this test's own, removed at the end.
class Scratch {
 public:
  Scratch() : root_(fs::path(::testing::TempDir()) / fmt::format("macos-host-report-{}", ::getpid())) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

ReportValues fixture_values() {
  ReportValues v;
  v.transport = "usb";
  v.source = "monitor";
  v.monitor = 2;
  v.display_id = 4'294'967'295u;
  v.encoder = "VideoToolbox HEVC \xff(hardware)";  // a bad byte is repaired, not fatal
  v.codec = "hevc";
  v.width = 2732;
  v.height = 2048;
  v.frame_rate_millihertz = 120'000;
  v.bitrate_kbps = 20'000;
  v.min_bitrate_kbps = 1'000;
  v.forced_keyframes_missed = 1;
  v.frames_dropped_by_encoder = 2;
  v.encoded_frames_discarded = 3;
  v.frames_replaced_before_encoding = 18'446'744'073'709'551'615ull;
  return v;
}

SessionReport fixture_report(std::uint32_t id) {
  SessionReport r;
  r.session_id = id;
  r.end_reason = host_core::session::EndReason::Kind::ClientGoodbye;
  r.duration_s = 12.5;
  r.pipeline = host_core::pipeline::PipelineReport{};
  r.pipeline->frames_encoded = 750;
  r.keep_awake_error = "no assertion";
  return r;
}

TEST(SessionReportFile, AFixtureIntoAMissingNestedFolderReadsBack) {
  Scratch scratch;
  const fs::path folder = scratch.root() / "Library" / "Application Support" / "metrics";
  const mode_t old_mask = ::umask(022);
  const auto written = write_report(folder, fixture_values(), fixture_report(3'000'000'001u), {});
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, folder / "host-3000000001.json");
  // Only the report: the temporary file it was written as is gone.
  EXPECT_EQ(names_in(folder), std::set<std::string>{"host-3000000001.json"});
  // Folders 0777 and the file 0666, both before the umask.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(scratch.root() / "Library").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(*written).permissions(), fs::perms(0644));

  const std::string text = read(*written);
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"role\": \"host\",\n  \"transport\": \"usb\",\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n}"));  // no newline after the brace
  const auto json = host_core::report::Json::parse(text);
  const auto core = host_core::report::to_json(fixture_report(3'000'000'001u));

  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"role", "transport", "source", "monitor", "display_id", "encoder", "codec",
                                   "width", "height", "frame_rate_millihertz", "bitrate_kbps", "min_bitrate_kbps",
                                   "forced_keyframes_missed", "frames_dropped_by_encoder",
                                   "encoded_frames_discarded", "frames_replaced_before_encoding"};
  for (auto it = core.begin(); it != core.end(); ++it) want.push_back(it.key());
  EXPECT_EQ(keys, want);
  for (auto it = core.begin(); it != core.end(); ++it) EXPECT_EQ(json[it.key()], *it) << it.key();

  EXPECT_EQ(json["source"], "monitor");
  EXPECT_EQ(json["monitor"], 2u);
  EXPECT_EQ(json["display_id"], 4'294'967'295u);
  EXPECT_EQ(json["encoder"], "VideoToolbox HEVC \xef\xbf\xbd(hardware)");
  EXPECT_EQ(json["codec"], "hevc");
  EXPECT_EQ(json["width"], 2732u);
  EXPECT_EQ(json["height"], 2048u);
  EXPECT_EQ(json["frame_rate_millihertz"], 120'000u);
  EXPECT_EQ(json["bitrate_kbps"], 20'000u);
  EXPECT_EQ(json["min_bitrate_kbps"], 1'000u);
  EXPECT_EQ(json["forced_keyframes_missed"], 1u);
  EXPECT_EQ(json["frames_dropped_by_encoder"], 2u);
  EXPECT_EQ(json["encoded_frames_discarded"], 3u);
  EXPECT_EQ(json["frames_replaced_before_encoding"], 18'446'744'073'709'551'615ull);
  for (const char* key : {"monitor", "display_id", "width", "frame_rate_millihertz"})
    EXPECT_TRUE(json[key].is_number_unsigned()) << key;
  EXPECT_EQ(json["session_id"], 3'000'000'001u);
}

TEST(SessionReportFile, NamesAreTheIdInDecimal) {
  EXPECT_EQ(file_name(0), "host-0.json");
  EXPECT_EQ(file_name(7), "host-7.json");
  EXPECT_EQ(file_name(4'294'967'295u), "host-4294967295.json");

  // A repeated id takes the earlier file's place.
  Scratch scratch;
  ASSERT_TRUE(write_report(scratch.root(), fixture_values(), fixture_report(7), {}).ok());
  ReportValues second = fixture_values();
  second.transport = "network";
  ASSERT_TRUE(write_report(scratch.root(), second, fixture_report(7), {}).ok());
  EXPECT_EQ(names_in(scratch.root()), std::set<std::string>{"host-7.json"});
  EXPECT_EQ(host_core::report::Json::parse(read(scratch.root() / "host-7.json"))["transport"], "network");
}

TEST(SessionReportFile, AFolderThatCannotBeMadeWritesNothing) {
  Scratch scratch;
  const fs::path file = scratch.root() / "metrics";
  std::ofstream(file) << "not a folder";
  struct Case {
    const char* name;
    fs::path folder;
  };
  const Case kCases[] = {
      {"a regular file as the folder", file},
      {"a regular file as a parent", file / "nested"},
  };
  for (const auto& c : kCases) {
    const auto written = write_report(c.folder, fixture_values(), fixture_report(9), {});
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_THAT(written.error().text, ::testing::StartsWith("cannot create " + c.folder.string() + ": "))
        << c.name;
    EXPECT_EQ(names_in(scratch.root()), std::set<std::string>{"metrics"}) << c.name;
    EXPECT_EQ(read(file), "not a folder") << c.name;
  }
}

TEST(SessionReportFile, AWriteThatFailsMidwayLeavesNoFile) {
  Scratch scratch;
  const fs::path earlier = scratch.root() / "host-11.json";
  std::ofstream(earlier) << "{\"earlier\": true}";
  // Files may grow to 64 bytes: the report is cut off after them.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = write_report(scratch.root(), fixture_values(), fixture_report(11), {});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text, "cannot write " + earlier.string() + ": File too large");
  EXPECT_EQ(names_in(scratch.root()), std::set<std::string>{"host-11.json"});
  EXPECT_EQ(read(earlier), "{\"earlier\": true}");
}

TEST(SessionId, TheHashedInputIsLittleEndianTimeCounterAndProcess) {
  const auto input = detail::session_id_input(0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u);
  EXPECT_EQ(base::to_hex(input),
            "0807060504030201"   // nanoseconds, low half
            "0000000000000000"   // nanoseconds, high half
            "1817161514131211"   // counter
            "24232221");         // process id
}

TEST(SessionId, IdsInARowDiffer) {
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t a = new_session_id();
    const std::uint32_t b = new_session_id();
    EXPECT_NE(a, b);
  }
}

}  // namespace
}  // namespace macos_host::report
