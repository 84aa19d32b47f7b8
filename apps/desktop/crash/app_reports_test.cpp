// Crash reporting as the application creates it.

#include "desktop/crash/app_reports.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account/testing/service_kit.hpp"
#include "desktop/testing/temp_folder.hpp"

namespace desktop::crash {
namespace {

TEST(AppReports, ThisBuildsSetupAndItsStart) {
  desktop::testing::TempFolder folder("app-reports");
  const files::Folders folders{folder.path(), folder / "logs", folder / "metrics"};
  struct Case {
    const char* os_name;
    std::string version;
  };
  for (const auto& c : {Case{"macOS 14.5", "14.5"}, Case{"15.0", "15.0"}}) {
    const crash::Setup setup = app_setup(folders, false, nullptr, [&] { return std::string(c.os_name); }, nullptr);
    EXPECT_EQ(setup.folder, folder.path());
    EXPECT_EQ(setup.environment, "testers");
    EXPECT_EQ(setup.version, "0.1.2");
    EXPECT_EQ(setup.dsn.has_value(), SIDEWELL_SENTRY_DSN_SET == 1);
    EXPECT_FALSE(setup.debug_build);
    EXPECT_TRUE(setup.native.catch_panics);
    EXPECT_EQ(setup.os_info().name, "macOS");
    EXPECT_EQ(setup.os_info().version, c.version) << c.os_name;
  }
  EXPECT_FALSE(app_setup(folders, true, nullptr, nullptr, nullptr).dsn);  // a demo run reports nothing

  if (SIDEWELL_SENTRY_DSN_SET == 1) return;  // a build with an address would start for real
  ::account::testing::LogLines log;
  std::ofstream(folder / record::kFileName) << "left by an earlier run";
  auto reports = app_reports(nullptr, nullptr)(folders, false, log.sink());
  reports->start(true);
  reports->observe(nlohmann::json::parse(R"({"hostName":"studio"})"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(CrashReporting::kNotConfigured)});
  EXPECT_FALSE(std::filesystem::exists(folder / record::kFileName));
}

}  // namespace
}  // namespace desktop::crash
