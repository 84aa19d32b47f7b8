#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosesForTheReceiverOnlyOnceEveryCountedSenderIsGone) {
  auto [tx, rx] = channel<std::string>();
  WeakSender<std::string> weak(tx);
  {
    auto upgraded = weak.upgrade();
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(upgraded->send("from the upgraded sender"));
    { auto gone = std::move(tx); }
    auto first = rx.recv(1ms);
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_EQ(std::get<std::string>(first), "from the upgraded sender");
    EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv(1ms))) << "the upgraded sender keeps it open";
  }
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv(1ms))) << "a weak sender keeps nothing open";
  EXPECT_FALSE(weak.upgrade());
}

TEST(Channel, AWaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(7));
    auto gone = std::move(tx);
  });
  auto first = rx.recv(10s);
  ASSERT_TRUE(std::holds_alternative<int>(first));
  EXPECT_EQ(std::get<int>(first), 7);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv(10s)));
  sender.join();
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace base
