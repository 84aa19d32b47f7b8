#pragma once
// Keeps the display awake while a session streams, through the platform's
// keep-awake assertion.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace host_core::power {

// The platform's keep-awake assertion. acquire and release are called from
// the session thread, paired by PowerHold.
class PowerAssertion {
 public:
  virtual ~PowerAssertion() = default;
  // Takes the assertion; the error is a one-line text.
  virtual base::Result<void, std::string> acquire() = 0;
  virtual void release() = 0;
};

// One session's hold on the assertion. Taking it never fails: a failure is
// remembered (the session report shows it) and the session streams anyway.
// release is called once on drop, and only after a successful acquire.
class PowerHold {
 public:
  static PowerHold acquire(std::shared_ptr<PowerAssertion> assertion);

  PowerHold(PowerHold&& other) noexcept;
  PowerHold& operator=(PowerHold&& other) noexcept;
  PowerHold(const PowerHold&) = delete;
  PowerHold& operator=(const PowerHold&) = delete;
  ~PowerHold();

  const std::optional<std::string>& error() const { return error_; }
  bool held() const { return held_; }

 private:
  PowerHold(std::optional<std::string> error, std::shared_ptr<PowerAssertion> assertion,
            bool held)
      : error_(std::move(error)), assertion_(std::move(assertion)), held_(held) {}
  void release_if_held();

  std::optional<std::string> error_;
  std::shared_ptr<PowerAssertion> assertion_;
  bool held_ = false;
};

}  // namespace host_core::power
