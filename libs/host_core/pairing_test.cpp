#include "host_core/pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/testing/vault.hpp"

namespace host_core::pairing {
namespace {

using namespace std::chrono_literals;

// What the observer saw, one line per event.
std::string describe(const PairingEvent& event) {
  struct {
    std::string operator()(const CodeShown& e) {
      return "shown " + e.code.digits() + " " + (e.for_device ? *e.for_device : "-") + " " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(e.time_left).count());
    }
    std::string operator()(const Closed&) { return "closed"; }
    std::string operator()(const Paired& e) { return "paired " + e.peer.name; }
    std::string operator()(const WrongCode& e) {
      return "wrong " + e.device + " " + std::to_string(e.attempts_left);
    }
    std::string operator()(const KeyChanged& e) { return "key changed " + e.device; }
  } visitor;
  return std::visit(visitor, event);
}

class HostSecurityTest : public ::testing::Test {
 protected:
  HostSecurityTest() {
    auto keyring = Keyring::create(transport::testing::MemoryVault::over(store_));
    EXPECT_TRUE(keyring.ok());
    security_ = std::make_shared<HostSecurity>(HostLabel{"studio", 42},
                                               std::shared_ptr<Keyring>(std::move(keyring).value()),
                                               GateSettings{}, [this] { return now_; });
    security_->on_event([this](PairingEvent e) { events_.push_back(describe(e)); });
  }

  std::uint64_t generation() {
    auto gate = security_->lock_gate();
    return gate->code ? gate->code->generation : 0;
  }
  bool gate_open() { return security_->lock_gate()->code.has_value(); }

  std::shared_ptr<transport::testing::VaultState> store_ =
      std::make_shared<transport::testing::VaultState>();
  Instant now_ = Instant{} + 1000s;
  std::vector<std::string> events_;
  std::shared_ptr<HostSecurity> security_;
};

TEST_F(HostSecurityTest, OpeningTwiceShowsTheSameCodeWithLessTimeLeft) {
  PairingCode first = security_->open_pairing();
  now_ += 100s;
  PairingCode second = security_->open_pairing();
  EXPECT_EQ(second.digits(), first.digits());
  EXPECT_EQ(generation(), 1u);
  const std::vector<std::string> want = {"shown " + first.digits() + " - 300",
                                         "shown " + first.digits() + " - 200"};
  EXPECT_EQ(events_, want);

  auto current = security_->current_code();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->code.digits(), first.digits());
  EXPECT_EQ(current->time_left, 200s);

  // At the lifetime's end the code is expired: the next opening draws anew.
  now_ += 200s;
  PairingCode third = security_->open_pairing();
  EXPECT_EQ(generation(), 2u);
  // The expired code went without a Closed event.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[2], "shown " + third.digits() + " - 300");
}

TEST_F(HostSecurityTest, ReopeningKeepsTheAttemptsLeft) {
  security_->open_pairing();
  ASSERT_TRUE(security_->lock_gate()->take_attempt(now_).has_value());
  security_->open_pairing();
  EXPECT_EQ(security_->lock_gate()->code->attempts_left, 2);
}

TEST_F(HostSecurityTest, AnExpiredCodeIsErasedWithoutAnEvent) {
  security_->open_pairing();
  events_.clear();
  now_ += 300s;
  EXPECT_FALSE(security_->current_code().has_value());
  EXPECT_FALSE(gate_open());
  security_->close_pairing();
  EXPECT_TRUE(events_.empty());
}

TEST_F(HostSecurityTest, ClosingAnExpiredButUnnoticedCodeReportsClosedOnce) {
  security_->open_pairing();
  events_.clear();
  now_ += 301s;
  security_->close_pairing();
  security_->close_pairing();
  EXPECT_EQ(events_, std::vector<std::string>{"closed"});
}

TEST_F(HostSecurityTest, CommitRefusesAStaleCode) {
  security_->open_pairing();
  const std::uint64_t stale = generation();
  {
    auto gate = security_->lock_gate();
    gate->open_new(now_);  // an unpaired device opened a new code meanwhile
    EXPECT_FALSE(gate->commit(stale, now_));
    EXPECT_TRUE(gate->code.has_value());
    gate->failures = 4;
    EXPECT_TRUE(gate->commit(stale + 1, now_));
    EXPECT_FALSE(gate->code.has_value());
    EXPECT_EQ(gate->failures, 0);
    // Once closed, the same generation cannot pair twice.
    EXPECT_FALSE(gate->commit(stale + 1, now_));
  }
  {
    auto gate = security_->lock_gate();
    gate->open_new(now_);
    EXPECT_FALSE(gate->commit(gate->code->generation, now_ + 300s));  // expired
    EXPECT_FALSE(gate->code.has_value());
  }
}

TEST_F(HostSecurityTest, AttemptsAndFailuresLeadToTheLockout) {
  auto gate_failures = [&](int n) {
    std::vector<int> left;
    for (int i = 0; i < n; ++i) {
      auto gate = security_->lock_gate();
      if (!gate->take_attempt(now_)) {
        left.push_back(-1);  // refused: closed
        continue;
      }
      left.push_back(gate->record_failure(now_));
    }
    return left;
  };
  security_->open_pairing();
  // Three attempts per code: the third failure closes it and starts the lockout.
  EXPECT_EQ(gate_failures(4), (std::vector<int>{2, 1, 0, -1}));
  {
    auto gate = security_->lock_gate();
    EXPECT_EQ(gate->locked_until, now_ + 60s);
    EXPECT_FALSE(gate->may_open_by_itself(now_ + 59s));
    EXPECT_TRUE(gate->may_open_by_itself(now_ + 60s));
  }

  // Nine failures in a row (codes opened by devices in between) close the
  // code in use whatever its attempts, and no code opens by itself any more.
  now_ += 60s;
  for (int code = 0; code < 2; ++code) {
    security_->lock_gate()->open_new(now_);
    EXPECT_EQ(gate_failures(2), (std::vector<int>{2, 1}));
  }
  security_->lock_gate()->open_new(now_);
  EXPECT_EQ(gate_failures(1), std::vector<int>{2});
  EXPECT_EQ(gate_failures(1), std::vector<int>{0});  // the ninth failure
  {
    auto gate = security_->lock_gate();
    EXPECT_EQ(gate->failures, 9);
    EXPECT_FALSE(gate->code.has_value());
    EXPECT_FALSE(gate->may_open_by_itself(now_ + 1h));
  }

  // The host can always open a code, and doing so ends the lockout.
  security_->open_pairing();
  auto gate = security_->lock_gate();
  EXPECT_TRUE(gate->code.has_value());
  EXPECT_FALSE(gate->locked_until.has_value());
  EXPECT_EQ(gate->failures, 0);
  EXPECT_TRUE(gate->may_open_by_itself(now_));
}

TEST_F(HostSecurityTest, FailuresStayAt255) {
  auto gate = security_->lock_gate();
  gate->failures = 255;
  gate->record_failure(now_);
  EXPECT_EQ(gate->failures, 255);
}

TEST_F(HostSecurityTest, ASecondObserverReplacesTheFirst) {
  std::vector<std::string> second;
  security_->on_event([&](PairingEvent e) { second.push_back(describe(e)); });
  security_->emit(WrongCode{"Tab", 2});
  security_->emit(Closed{});
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(second, (std::vector<std::string>{"wrong Tab 2", "closed"}));
}

TEST_F(HostSecurityTest, ObserverMayTakeLocksOfTheGate) {
  // The gate lock is free while emitting, so an observer that reads the
  // current code (as the control loop's snapshot does) cannot deadlock.
  std::optional<std::string> seen;
  security_->on_event([&](PairingEvent) {
    if (auto c = security_->current_code()) seen = c->code.digits();
  });
  PairingCode code = security_->open_pairing();
  EXPECT_EQ(seen, code.digits());
}

TEST_F(HostSecurityTest, SessionsAndTheControlLoopAtOnce) {
  // Session threads take attempts and open codes while the control loop
  // opens, reads and closes; the observer reads the gate. Nothing may hang
  // and every event arrives whole.
  std::atomic<int> seen{0};
  security_->on_event([&](PairingEvent) {
    security_->current_code();
    seen.fetch_add(1);
  });
  std::atomic<int> emitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t == 0) {
          security_->open_pairing();
          emitted.fetch_add(1);
          security_->current_code();
          security_->close_pairing();  // may or may not find a code
        } else {
          auto gate = security_->lock_gate();
          if (gate->take_attempt(now_)) gate->record_failure(now_);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(seen.load(), emitted.load());
}

TEST_F(HostSecurityTest, ForgetPassesTheKeyringThrough) {
  auto key = transport::secure::keys::Identity::generate().public_key();
  auto forgotten = security_->forget(key);
  ASSERT_TRUE(forgotten.ok());
  EXPECT_FALSE(forgotten.value());
  EXPECT_TRUE(events_.empty());
}

TEST_F(HostSecurityTest, CodesAreTheirOwnCopies) {
  std::string digits;
  {
    PairingCode given = security_->open_pairing();
    digits = given.digits();
  }  // the caller's copy is gone; the gate's stays
  auto current = security_->current_code();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->code.digits(), digits);
}

}  // namespace
}  // namespace host_core::pairing
