/*
 * Ties a power assertion to an object's life: acquire takes it, and the destructor or an
 * assignment over the hold releases it. Moves hand on held_, so each successful acquire is
 * released once.
 */
#include "host_core/power.hpp"

#include <utility>

namespace host_core::power {

PowerHold PowerHold::acquire(std::shared_ptr<PowerAssertion> assertion) {
  auto taken = assertion->acquire();
  // A failed acquire still gives a hold, carrying the error and releasing nothing.
  if (!taken) return PowerHold(std::move(taken).error(), std::move(assertion), false);
  return PowerHold(std::nullopt, std::move(assertion), true);
}

PowerHold::PowerHold(PowerHold&& other) noexcept
    : error_(std::move(other.error_)),
      assertion_(std::move(other.assertion_)),
      held_(std::exchange(other.held_, false)) {}

PowerHold& PowerHold::operator=(PowerHold&& other) noexcept {
  if (this != &other) {
    release_if_held();
    error_ = std::move(other.error_);
    assertion_ = std::move(other.assertion_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

PowerHold::~PowerHold() { release_if_held(); }

void PowerHold::release_if_held() {
  if (!held_) return;
  held_ = false;
  assertion_->release();
}

}  // namespace host_core::power
