// Random control bodies, as a device could send them, through the input
// runner and dispatcher against a sink that checks what it is given: every
// finger it sees lifted was down, and no more fingers are down than it holds.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "host_core/input.hpp"
#include "host_core/input/dispatcher.hpp"
#include "protocol/control.hpp"

namespace {

using host_core::input::DesktopContact;
using host_core::input::DesktopPen;
using protocol::input::TouchPhase;

class CheckingSink final : public host_core::input::InputSink {
 public:
  std::uint8_t max_touch_contacts() const override { return 3; }
  base::Result<void, std::string> touch(std::uint64_t, const std::vector<DesktopContact>& contacts) override {
    if (++calls % 7 == 0) return base::Err{std::string("refused")};
    for (const auto& c : contacts) {
      const bool known = down_.count(c.id) != 0;
      if (c.phase == TouchPhase::Down) {
        if (known) std::abort();
        down_.insert(c.id);
      } else if (!known) {
        std::abort();
      } else if (c.phase == TouchPhase::Up || c.phase == TouchPhase::Cancel) {
        down_.erase(c.id);
      }
    }
    if (down_.size() > 3) std::abort();
    return base::ok;
  }
  base::Result<void, std::string> pen(const DesktopPen&) override {
    if (++calls % 5 == 0) return base::Err{std::string("refused")};
    return base::ok;
  }

 private:
  std::set<std::uint32_t> down_;
  unsigned calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sink = std::make_unique<CheckingSink>();
  host_core::input::dispatcher::InputDispatcher dispatcher;
  const host_core::input::Rect rect{-100, 50, 1920, 1080};
  std::uint64_t now = 0;
  // The input is a series of bodies, each led by a one-byte length.
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    auto message = protocol::control::decode_message(rest.subspan(1, n));
    rest = rest.subspan(1 + n);
    now += 700;
    if (!message.ok()) continue;
    if (auto* t = std::get_if<protocol::control::Touch>(&*message)) {
      if (!t->validate().ok()) std::abort();  // decoding validates
      dispatcher.touch(*t, (now / 700) % 9 == 0 ? std::nullopt : std::optional(rect), now, *sink);
    } else if (auto* p = std::get_if<protocol::control::Pen>(&*message)) {
      dispatcher.pen(*p, rect, now, *sink);
    }
    // A refused lift remakes the sink, as the input runner does.
    if (dispatcher.take_lift_refused()) {
      dispatcher.forget();
      sink = std::make_unique<CheckingSink>();
    }
  }
  dispatcher.release_all(*sink);
  return 0;
}
