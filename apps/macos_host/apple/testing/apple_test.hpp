#pragma once
// The fixture of the Apple glue's tests: a fresh simulated Mac, a thread that
// is its main thread and pumps the main queue, the layer's lines captured,
// and at the end a check that nothing was left behind (live objects,
// main-thread violations, held listings, power assertions).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "macos_host/testing/captured_lines.hpp"
#include "macsim/control.hpp"
#include "macsim/testing/main_thread.hpp"

namespace macos_host::apple::testing {

class AppleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    macsim::control().reset();
    main_ = std::make_unique<macsim::testing::MainThread>();
  }
  void TearDown() override {
    main_.reset();
    EXPECT_EQ(macsim::testing::leftovers(), "");
  }

  void change(const std::function<void(macsim::Control&)>& edit) { macsim::control().change(edit); }
  // A fresh Mac for the next case of a table, once this one left nothing
  // behind (SetUp again, with the lines kept).
  void restart_mac() {
    main_.reset();
    EXPECT_EQ(macsim::testing::leftovers(), "");
    SetUp();
  }
  // Seconds of the Mac's clock pass in milliseconds.
  void fast_clock(double scale = 200) {
    change([&](macsim::Control& c) { c.time_scale = scale; });
  }

  macos_host::testing::CapturedLines lines_;
  std::unique_ptr<macsim::testing::MainThread> main_;
};

}  // namespace macos_host::apple::testing
