/*
 * Steps WatchState through invented instants instead of waiting on a real clock. A test passes the
 * listed devices and a time to plan, then reports how the returned actions ended through calls
 * such as switch_failed, open_failed or opened, and checks the later plans, failure kinds and
 * statuses. The order of calls matters, because the pacing runs from earlier plans and a device
 * missing from one plan loses part of its state. The last test stands apart: it turns hand-built
 * reports into text with usb::failure_line.
 */
#include "usb_host/watch.hpp"

#include <gtest/gtest.h>

#include "usb_host/usb.hpp"

namespace usb_host::watch {
namespace {

using namespace std::chrono_literals;
using devices::DeviceKind;
using Kind = FailureReport::Kind;

// The value itself has no meaning; the tests use it as the origin for their offsets.
const Instant t0{};
const std::string kPhone = "18d1:4ee7@1:[1]";
const std::string kAccessory = "18d1:2d01@1:[2]";
const std::string kNewAccessory = "18d1:2d01@1:[3]";

std::vector<Action> switch_of(const std::string& id) { return {{Action::Kind::Switch, id}}; }
std::vector<Action> open_of(const std::string& id) { return {{Action::Kind::Open, id}}; }

// Every pass of the loop, one a second, with the failures it records.
TEST(WatchState, PacingTimeline) {
  // With false, switches are planned without being asked for. With true, as in the next test, a
  // listed phone waits for a request.
  WatchState state(false);
  const std::vector<Tracked> listed = {{kPhone, DeviceKind::Android}, {kAccessory, DeviceKind::Accessory}};
  std::vector<FailureReport> switch_reports;
  std::vector<FailureReport> open_reports;
  std::vector<int> switch_at, open_at;
  // The range runs a little past 120 s so that the second once-a-minute report of both kinds falls
  // inside it.
  for (int second = 0; second <= 125; ++second) {
    const Instant now = t0 + std::chrono::seconds(second);
    for (const Action& a : state.plan(listed, now)) {
      if (a.kind == Action::Kind::Switch) {
        switch_at.push_back(second);
        switch_reports.push_back(state.switch_failed(a.identity, false, "start failed: Pipe error", now));
      } else {
        open_at.push_back(second);
        open_reports.push_back(state.open_failed(a.identity, 2, "another program is using it (busy)", now));
      }
    }
  }
  // Automatic switching tries every 30 s; the failure is written at once,
  // then once a minute with the tries in between.
  EXPECT_EQ(switch_at, (std::vector<int>{0, 30, 60, 90, 120}));
  std::vector<Kind> kinds;
  for (const auto& r : switch_reports) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::First, Kind::Quiet, Kind::Repeated, Kind::Quiet, Kind::Repeated}));
  // The count covers the tries since the last written line, this one included: the quiet one at 30
  // s and the one at 60 s make 2.
  EXPECT_EQ(switch_reports[2].count, 2u);
  EXPECT_EQ(switch_reports[4].count, 2u);
  // An accessory that cannot be opened is tried every 3 s, written once and
  // then once a minute.
  ASSERT_EQ(open_at.size(), 42u);
  // Entry i belongs to second 3 * i, so the 42 entries run from 0 to 123 s, and entries 20 and 40
  // are the tries at 60 s and 120 s.
  EXPECT_EQ(open_at[1], 3);
  EXPECT_EQ(open_at[20], 60);
  EXPECT_EQ(open_reports[0].kind, Kind::First);
  EXPECT_EQ(open_reports[20].kind, Kind::Repeated);
  EXPECT_EQ(open_reports[20].count, 20u);
  EXPECT_EQ(open_reports[40].kind, Kind::Repeated);
  for (std::size_t i = 1; i < open_reports.size(); ++i)
    if (i != 20 && i != 40) {
      EXPECT_EQ(open_reports[i].kind, Kind::Quiet) << i;
    }
  // Statuses come in the order of the list, so index 1 is the accessory.
  EXPECT_EQ(state.status(listed)[1].second, DeviceStatus::problem("another program is using it (busy)"));
}

TEST(WatchState, ARequestOverridesThePacing) {
  WatchState state(true);
  const std::vector<Tracked> listed = {{kPhone, DeviceKind::Android}};
  EXPECT_TRUE(state.plan(listed, t0).empty());  // waits for a request
  state.request(kPhone);
  EXPECT_EQ(state.plan(listed, t0 + 1s), switch_of(kPhone));
  EXPECT_TRUE(state.plan(listed, t0 + 2s).empty());  // the request is used up
  state.request(kPhone);
  EXPECT_EQ(state.plan(listed, t0 + 6s), switch_of(kPhone));  // 5 s after the last switch
  // A request for a device that is not listed is dropped at the next plan.
  state.request("18d1:4ee7@1:[9]");
  // The phone has no request pending here, so nothing is planned. Listing the other device one
  // second later shows that its request did not wait for it.
  EXPECT_TRUE(state.plan(listed, t0 + 7s).empty());
  EXPECT_TRUE(state.plan({{"18d1:4ee7@1:[9]", DeviceKind::Android}}, t0 + 8s).empty());
}

TEST(WatchState, DriverRetriesSpeedUpThenSettleAtFourSeconds) {
  WatchState state(false);
  const std::vector<Tracked> listed = {{kNewAccessory, DeviceKind::Accessory}};
  std::vector<long long> open_ms;
  std::vector<FailureReport> reports;
  // Steps of 100 ms divide the expected gaps evenly, so the recorded times are the exact due
  // times.
  for (int ms = 0; ms <= 16000; ms += 100) {
    const Instant now = t0 + std::chrono::milliseconds(ms);
    for (const Action& a : state.plan(listed, now)) {
      open_ms.push_back(ms);
      reports.push_back(state.open_failed(a.identity, 0, "the device has no driver yet", now));
    }
  }
  // The gaps are 500, 1000, 2000 and then 4000 ms again and again. The next try would be at 19500
  // ms, beyond the loop.
  EXPECT_EQ(open_ms, (std::vector<long long>{0, 500, 1500, 3500, 7500, 11500, 15500}));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].kind, Kind::StillInstalling) << i;
    EXPECT_EQ(reports[i].attempt, i + 1) << i;
  }
  // Elapsed time runs from when the device was first listed, at 0 ms here, and not from the
  // previous try.
  EXPECT_EQ(reports[2].elapsed, 1500ms);
  EXPECT_EQ(state.status(listed)[0].second, DeviceStatus::of(DeviceStatus::Kind::DriverInstalling));
  // Past a minute after it appeared, a hidden device needs the cable setup.
  const auto late = state.open_failed(kNewAccessory, 1, "hidden", t0 + 61s);
  EXPECT_EQ(late.kind, Kind::First);
  EXPECT_EQ(state.status(listed)[0].second, DeviceStatus::needs_cable_setup("hidden"));
}

TEST(WatchState, StatusesAndTheirEnds) {
  WatchState state(false);
  std::vector<Tracked> listed = {
      {kPhone, DeviceKind::Android}, {kAccessory, DeviceKind::Accessory}, {"046d:c077@1:[5]", DeviceKind::Other}};
  (void)state.plan(listed, t0);
  state.mark_unsupported(kPhone);
  state.opened(kAccessory);
  auto statuses = state.status(listed);
  // Three devices are listed but the one of kind Other gets no status, which is why the indexes
  // below fit the first two.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].second.text(), "has no accessory support");
  EXPECT_EQ(statuses[1].second.text(), "its accessory link is open");
  // Neither is planned while it stays so.
  EXPECT_TRUE(state.plan(listed, t0 + 100s).empty());
  state.closed(kAccessory);
  EXPECT_EQ(state.plan(listed, t0 + 101s), open_of(kAccessory));
  EXPECT_EQ(state.status(listed)[1].second, DeviceStatus::ready());
  // Leaving the bus forgets the unsupported mark; the 30 s switch pacing
  // outlives it.
  const std::vector<Tracked> phone = {{kPhone, DeviceKind::Android}};
  (void)state.plan({}, t0 + 102s);
  EXPECT_EQ(state.plan(phone, t0 + 103s), switch_of(kPhone));
  (void)state.plan({}, t0 + 104s);
  // The last switch was planned at 103 s. At 110 s only 7 s have passed, while 133 s is exactly 30
  // s later.
  EXPECT_TRUE(state.plan(phone, t0 + 110s).empty());
  EXPECT_EQ(state.plan(phone, t0 + 133s), switch_of(kPhone));
}

TEST(FailureLine, Texts) {
  FailureReport installing{Kind::StillInstalling};
  installing.attempt = 3;
  // 1250 ms lies halfway between 1.2 and 1.3 s; the expected text has 1.2.
  installing.elapsed = 1250ms;
  FailureReport repeated{Kind::Repeated};
  repeated.count = 19;
  EXPECT_EQ(usb::failure_line({Kind::First}, "open the accessory", "busy"), "cannot open the accessory: busy");
  EXPECT_EQ(usb::failure_line(installing, "open the accessory", "no driver"),
            "cannot open the accessory yet: Windows is still installing its driver (attempt 3, 1.2 s after it "
            "appeared): no driver");
  EXPECT_EQ(usb::failure_line(repeated, "switch to accessory mode", "stalled"),
            "still cannot switch to accessory mode (19 more attempts failed the same way): stalled");
  // A quiet report gives no text at all, so the caller has nothing to write.
  EXPECT_EQ(usb::failure_line({Kind::Quiet}, "open the accessory", "busy"), std::nullopt);
}

}  // namespace
}  // namespace usb_host::watch
