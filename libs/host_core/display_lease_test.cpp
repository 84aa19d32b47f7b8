#include "host_core/display_lease.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host_core::display_lease {
namespace {

using namespace std::chrono_literals;

struct FakeDisplay {
  int id;
  std::uint32_t w, h;
  double hz;
  std::shared_ptr<bool> gone = std::make_shared<bool>(false);  // set by "the system"

  std::uint32_t width() const { return w; }
  std::uint32_t height() const { return h; }
  double refresh_hz() const { return hz; }
  bool terminated() const { return *gone; }
};

// What the factory did, in order, shared with the test after the pool moves it.
struct FactoryLog {
  std::vector<std::string> calls;
  std::vector<FakeDisplay> live;
  bool fail_next = false;
  int next_id = 1;
};

struct FakeFactory {
  using Display = FakeDisplay;
  using Error = std::string;

  base::Result<FakeDisplay, std::string> create(const PanelMode& mode, std::string_view name) {
    if (log->fail_next) {
      log->fail_next = false;
      return base::Err{std::string("cannot create the virtual display: refused")};
    }
    // Like the platform: even sizes, the refresh rate in hertz.
    FakeDisplay d{log->next_id++, mode.display_width & ~1u, mode.display_height & ~1u,
                  mode.refresh_millihertz / 1000.0};
    log->calls.push_back("create " + std::to_string(d.id) + " " + std::string(name));
    log->live.push_back(d);
    return d;
  }
  void remove(FakeDisplay&& d) {
    log->calls.push_back("remove " + std::to_string(d.id));
    std::erase_if(log->live, [&](const FakeDisplay& x) { return x.id == d.id; });
  }

  std::shared_ptr<FactoryLog> log = std::make_shared<FactoryLog>();
};
static_assert(DisplayFactory<FakeFactory>);

using Pool = DisplayLeases<FakeFactory, std::string>;

constexpr PanelMode kIpad{2048, 1536, 60'000};
constexpr PanelMode kIpadOtherSize{2732, 2048, 60'000};
const Instant kT0{};

class DisplayLeasesTest : public testing::Test {
 protected:
  explicit DisplayLeasesTest(std::optional<std::chrono::steady_clock::duration> hold = {})
      : pool_(FakeFactory{}, hold), log_(pool_.factory().log) {}

  // Acquires and returns (display id, created), keeping the guard in guards_.
  std::pair<int, bool> take(const std::string& key, PanelMode mode, const std::string& name,
                            Instant at = kT0) {
    auto got = pool_.acquire(key, mode, name, at);
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return {0, false};
    std::pair<int, bool> r{got->entry.display.id, got->created};
    guards_.push_back(std::move(got->guard));
    return r;
  }
  void release_last(Instant at) { guards_.back().release(at); }

  Pool pool_;
  std::shared_ptr<FactoryLog> log_;
  std::vector<LeaseGuard> guards_;
};

TEST_F(DisplayLeasesTest, TheSameDeviceGetsItsDisplayBack) {
  EXPECT_EQ(take("A", kIpad, "iPad"), std::make_pair(1, true));
  release_last(kT0 + 1s);
  EXPECT_EQ(take("A", kIpad, "iPad"), std::make_pair(1, false));
  // Still held: a second connection of the same device takes it over, and
  // the first guard goes stale.
  EXPECT_EQ(take("A", kIpad, "iPad"), std::make_pair(1, false));
  guards_[1].release(kT0 + 2s);
  EXPECT_FALSE(pool_.displays()[0].state->released.has_value());
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create 1 iPad"}));
}

TEST_F(DisplayLeasesTest, PanelMatching) {
  struct Case {
    const char* name;
    PanelMode made, wanted;
    bool reused;
  };
  const Case kCases[] = {
      {"odd width matches the even display", {2000, 1500, 60'000}, {2001, 1501, 60'000}, true},
      {"59.995 Hz matches 60 Hz", {2048, 1536, 60'000}, {2048, 1536, 59'995}, true},
      {"59.990 Hz does not match 60 Hz", {2048, 1536, 60'000}, {2048, 1536, 59'990}, false},
      {"another resolution does not match", kIpad, kIpadOtherSize, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pool pool{FakeFactory{}};
    auto log = pool.factory().log;
    { auto first = pool.acquire("A", c.made, "Tab", kT0); ASSERT_TRUE(first.ok()); }
    auto again = pool.acquire("A", c.wanted, "Tab", kT0 + 1s);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(!again->created, c.reused);
    // A display that no longer fits is removed before the new one is made.
    const std::vector<std::string> replaced = {"create 1 Tab", "remove 1", "create 2 Tab"};
    if (!c.reused) {
      EXPECT_EQ(log->calls, replaced);
    }
    EXPECT_EQ(pool.displays().size(), 1u);
  }
}

TEST_F(DisplayLeasesTest, TakeOverByNameOnlyWhenFree) {
  take("A", kIpad, "iPad");
  // A still holds it: B, named alike, gets its own display.
  EXPECT_EQ(take("B", kIpad, "iPad"), std::make_pair(2, true));
  guards_[0].release(kT0 + 1s);
  EXPECT_EQ(take("C", kIpad, "iPad"), std::make_pair(1, false));
  EXPECT_EQ(pool_.displays()[0].key, "C");
  // Another name never takes over.
  guards_[2].release(kT0 + 2s);
  EXPECT_EQ(take("D", kIpad, "iPad mini"), std::make_pair(3, true));
}

TEST_F(DisplayLeasesTest, ATerminatedDisplayIsReplacedAndNeverTakenOver) {
  take("A", kIpad, "iPad");
  *log_->live[0].gone = true;
  *pool_.displays()[0].display.gone = true;
  release_last(kT0 + 1s);
  // Another device cannot take it over; clearing out removes it first.
  EXPECT_EQ(take("B", kIpad, "iPad"), std::make_pair(2, true));
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create 1 iPad", "remove 1", "create 2 iPad"}));
}

TEST_F(DisplayLeasesTest, ClearingOutKeepsLeasedDisplays) {
  take("A", kIpad, "a");
  take("B", kIpad, "b");
  take("C", kIpad, "c");
  guards_[0].release(kT0 + 1s);
  guards_[2].release(kT0 + 1s);
  EXPECT_EQ(take("D", kIpad, "d"), std::make_pair(4, true));
  // The free ones (1 and 3) go, each place re-checked after the swap.
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create 1 a", "create 2 b", "create 3 c",
                                                   "remove 1", "remove 3", "create 4 d"}));
  ASSERT_EQ(pool_.displays().size(), 2u);
  EXPECT_EQ(pool_.displays()[0].display.id, 2);
  EXPECT_EQ(pool_.displays()[1].display.id, 4);
}

TEST_F(DisplayLeasesTest, AFailedCreateReturnsTheErrorAndKeepsTheClearOut) {
  take("A", kIpad, "a");
  release_last(kT0 + 1s);
  log_->fail_next = true;
  auto got = pool_.acquire("B", kIpad, "b", kT0 + 2s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "cannot create the virtual display: refused");
  EXPECT_TRUE(pool_.displays().empty());
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create 1 a", "remove 1"}));
}

TEST_F(DisplayLeasesTest, ReleasingTwiceStampsOnce) {
  take("A", kIpad, "a");
  release_last(kT0 + 5s);
  release_last(kT0 + 9s);
  EXPECT_EQ(pool_.displays()[0].state->released, kT0 + 5s);
}

TEST(DisplayLeases, DroppingThePoolRemovesEveryDisplay) {
  std::shared_ptr<FactoryLog> log;
  std::vector<LeaseGuard> guards;
  {
    Pool pool{FakeFactory{}};
    log = pool.factory().log;
    auto a = pool.acquire("A", kIpad, "a", kT0);
    auto b = pool.acquire("B", kIpad, "b", kT0);
    ASSERT_TRUE(a.ok() && b.ok());
    guards.push_back(std::move(a->guard));  // A's still leased at the drop
    b->guard.release(kT0 + 1s);
  }
  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"create 1 a", "create 2 b", "remove 1", "remove 2"}));
  EXPECT_TRUE(log->live.empty());
  guards.clear();  // a guard outliving the pool releases harmlessly
}

class HeldDisplayLeasesTest : public DisplayLeasesTest {
 protected:
  HeldDisplayLeasesTest() : DisplayLeasesTest(60s) {}
};

TEST_F(HeldDisplayLeasesTest, AFreshlyReleasedDisplayStaysReserved) {
  take("A", kIpad, "iPad");
  release_last(kT0);
  // 10 s later: not taken over, not removed.
  EXPECT_EQ(take("B", kIpad, "iPad", kT0 + 10s), std::make_pair(2, true));
  EXPECT_EQ(take("C", kIpad, "other", kT0 + 10s), std::make_pair(3, true));
  EXPECT_EQ(pool_.displays().size(), 3u);
  // Its own device still gets it at once.
  EXPECT_EQ(take("A", kIpad, "iPad", kT0 + 20s), std::make_pair(1, false));
}

TEST_F(HeldDisplayLeasesTest, AfterTheHoldItIsTakenOverOrRemoved) {
  take("A", kIpad, "iPad");
  release_last(kT0);
  take("X", kIpad, "x");
  release_last(kT0);
  EXPECT_EQ(take("B", kIpad, "iPad", kT0 + 90s), std::make_pair(1, false));
  // Display 2 was released 90 s ago as well: cleared before a new one is made.
  EXPECT_EQ(take("C", kIpad, "c", kT0 + 90s), std::make_pair(3, true));
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"create 1 iPad", "create 2 x", "remove 2",
                                                   "create 3 c"}));
}

}  // namespace
}  // namespace host_core::display_lease
