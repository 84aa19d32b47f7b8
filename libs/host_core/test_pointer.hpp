#pragma once
// A test pointer: an arrow image, drawing it into frames, and a pointer
// source whose pointer circles the desktop twice in 3.6 s and then rests just
// outside it for 0.4 s, sampled every 2 ms.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "host_core/pointer.hpp"
#include "transport/clock.hpp"

namespace host_core::test_pointer {

class TestPointer {
 public:
  // The arrow, enlarged by max(desktop_height / 540, 1), hot spot top-left.
  TestPointer(std::uint32_t desktop_width, std::uint32_t desktop_height);

  const pointer::SharedImage& image() const { return image_; }
  std::uint32_t desktop_width() const { return desktop_width_; }
  std::uint32_t desktop_height() const { return desktop_height_; }

 private:
  pointer::SharedImage image_;
  std::uint32_t desktop_width_;
  std::uint32_t desktop_height_;
};

// Blends an RGBA image into a BGRA frame with its hot spot at (x, y);
// pixels outside the frame are skipped.
void blend(std::span<std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
           const pointer::PointerImage& image, std::int32_t x, std::int32_t y);

// Where the test pointer's hot spot is at time t (monotonic microseconds).
std::pair<std::int32_t, std::int32_t> circle_position(std::uint64_t t_us, std::uint32_t width,
                                                      std::uint32_t height);

class TestPointerSource final : public pointer::PointerSource {
 public:
  using Sleep = pointer::SampleCadence::Sleep;

  static constexpr std::uint64_t kIntervalUs = 2000;

  // `sleep` waits the given microseconds; tests pass one that moves a driven clock.
  TestPointerSource(std::uint32_t desktop_width, std::uint32_t desktop_height,
                    transport::clock::MonotonicClock clock, Sleep sleep = {});

  std::pair<std::uint32_t, std::uint32_t> desktop_size() const override;
  std::optional<pointer::PointerSample> poll(std::chrono::microseconds timeout) override;

 private:
  TestPointer pointer_;
  pointer::SampleCadence cadence_{kIntervalUs};
  transport::clock::MonotonicClock clock_;
  Sleep sleep_;
};

}  // namespace host_core::test_pointer
