#pragma once
// A pool of the displays made for devices' panels. A session borrows one
// through a LeaseGuard and gives it back at its end; the same device with the
// same panel gets the same display again, another device of the same name and
// panel may take over a free one, and the rest is removed only when a new
// display has to be made, or when the pool is dropped.
//
// The pool needs exclusive access (its owner keeps it behind a lock). Each
// lease's state has its own lock, so a guard may be released from any thread
// without the pool's lock; the pool never calls the factory while holding a
// lease's lock.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace host_core::display_lease {

using Instant = std::chrono::steady_clock::time_point;

// The wanted panel, as a device's Hello gives it.
struct PanelMode {
  std::uint16_t display_width = 0;
  std::uint16_t display_height = 0;
  std::uint32_t refresh_millihertz = 0;
};

// What the pool reads of a display, and nothing else.
template <class D>
concept PooledDisplay = requires(const D& d) {
  { d.width() } -> std::convertible_to<std::uint32_t>;
  { d.height() } -> std::convertible_to<std::uint32_t>;
  { d.refresh_hz() } -> std::convertible_to<double>;
  { d.terminated() } -> std::convertible_to<bool>;
};

// The platform's display maker: create makes a display for a panel and a name,
// remove takes one away for good.
template <class F>
concept DisplayFactory = requires(F& f, const PanelMode& mode, std::string_view name,
                                  typename F::Display display) {
  typename F::Error;
  requires PooledDisplay<typename F::Display>;
  { f.create(mode, name) } -> std::same_as<base::Result<typename F::Display, typename F::Error>>;
  { f.remove(std::move(display)) };
};

// One lease's state, shared by the pool entry and at most one live guard.
struct LeaseState {
  explicit LeaseState(std::uint64_t first_serial) : serial(first_serial) {}

  std::mutex mutex;
  std::uint64_t serial;             // guarded by mutex: the current or last lease
  std::optional<Instant> released;  // guarded by mutex: none while leased
};

// The lock of a LeaseState. A session thread that fails while holding it
// unwinds through its lock guard, so the lock is never left taken and a
// failed session cannot block the pool.
inline std::unique_lock<std::mutex> locked(LeaseState& state) {
  return std::unique_lock<std::mutex>(state.mutex);
}

// A session's hold on a pooled display. Releasing records when the display
// became free; a guard whose display has since been leased again is stale and
// its release does nothing. Dropping the guard releases it now.
class LeaseGuard {
 public:
  LeaseGuard(std::shared_ptr<LeaseState> state, std::uint64_t serial)
      : state_(std::move(state)), serial_(serial) {}
  LeaseGuard(LeaseGuard&& other) noexcept = default;
  LeaseGuard& operator=(LeaseGuard&& other) noexcept {
    if (this != &other) {
      release(std::chrono::steady_clock::now());
      state_ = std::move(other.state_);
      serial_ = other.serial_;
    }
    return *this;
  }
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard() { release(std::chrono::steady_clock::now()); }

  void release(Instant now) {
    std::shared_ptr<LeaseState> state = std::move(state_);
    state_.reset();
    if (!state) return;
    auto lock = locked(*state);
    if (state->serial == serial_ && !state->released) state->released = now;
  }

  std::uint64_t serial() const { return serial_; }

 private:
  std::shared_ptr<LeaseState> state_;  // none once released
  std::uint64_t serial_;
};

// One pooled display.
template <class Display, class Key>
struct Leased {
  Display display;
  std::string name;  // the cleaned device name it was made for
  std::shared_ptr<LeaseState> state;
  Key key;  // of its holder, or of its last holder
};

template <DisplayFactory Factory, std::equality_comparable Key>
class DisplayLeases {
 public:
  using Display = typename Factory::Display;
  using Error = typename Factory::Error;
  using Entry = Leased<Display, Key>;

  // `entry` stays valid until the pool is next changed (the next acquire or
  // the pool's drop); the owner reads it under the same lock it holds for
  // acquire.
  struct Acquired {
    Entry& entry;
    bool created;
    LeaseGuard guard;
  };

  // Without a hold, a free display may be taken over or removed at once; with
  // one, it stays reserved for its last holder that long after its release.
  explicit DisplayLeases(Factory factory, std::optional<std::chrono::steady_clock::duration> hold = {})
      : factory_(std::move(factory)), hold_(hold) {}
  DisplayLeases(const DisplayLeases&) = delete;
  DisplayLeases& operator=(const DisplayLeases&) = delete;
  ~DisplayLeases() {
    for (Entry& e : displays_) factory_.remove(std::move(e.display));
  }

  base::Result<Acquired, Error> acquire(const Key& key, const PanelMode& mode,
                                        std::string_view name, Instant now) {
    // 1. The device's own display, free or still held by its earlier
    // connection; one that no longer fits goes.
    bool look_for_free = true;
    for (std::size_t i = 0; i < displays_.size(); ++i) {
      if (!(displays_[i].key == key)) continue;
      if (matches(displays_[i], mode, name)) {
        Entry& e = displays_[i];
        return Acquired{e, false, lease(e)};
      }
      remove_at(i);
      look_for_free = !displays_.empty();
      break;
    }

    if (look_for_free) {
      // 2. Take over a free display of the same name and panel.
      for (Entry& e : displays_) {
        if (!matches(e, mode, name) || !free_long_enough(e, now)) continue;
        e.key = key;
        return Acquired{e, false, lease(e)};
      }
      // 3. Clear out the free displays nobody may still come back for.
      for (std::size_t i = 0; i < displays_.size();) {
        if (free_long_enough(displays_[i], now)) {
          remove_at(i);  // the last entry now sits at i: check it too
        } else {
          ++i;
        }
      }
    }

    // 4. Make a new one.
    auto made = factory_.create(mode, name);
    if (!made) return base::Err{std::move(made).error()};
    const std::uint64_t serial = ++lease_count_;
    auto state = std::make_shared<LeaseState>(serial);
    displays_.push_back(Entry{std::move(made).value(), std::string(name), state, key});
    return Acquired{displays_.back(), true, LeaseGuard(std::move(state), serial)};
  }

  const std::vector<Entry>& displays() const { return displays_; }
  Factory& factory() { return factory_; }

 private:
  static bool matches(const Entry& e, const PanelMode& mode, std::string_view name) {
    const Display& d = e.display;
    if (d.terminated()) return false;
    // Displays are made with even sizes.
    if (static_cast<std::uint32_t>(d.width()) != (mode.display_width & ~1u)) return false;
    if (static_cast<std::uint32_t>(d.height()) != (mode.display_height & ~1u)) return false;
    // Less than 0.01 Hz apart, compared in millihertz: in hertz, 60 - 59.99
    // comes out just below 0.01 and would let a rate 10 mHz off match.
    const double diff_mhz = static_cast<double>(d.refresh_hz()) * 1000.0 -
                            static_cast<double>(mode.refresh_millihertz);
    if (!(diff_mhz < 10.0 && diff_mhz > -10.0)) return false;
    return e.name == name;
  }

  bool free_long_enough(const Entry& e, Instant now) const {
    auto lock = locked(*e.state);
    if (!e.state->released) return false;
    return !hold_ || now - *e.state->released >= *hold_;
  }

  LeaseGuard lease(Entry& e) {
    const std::uint64_t serial = ++lease_count_;
    {
      auto lock = locked(*e.state);
      e.state->serial = serial;
      e.state->released.reset();
    }
    return LeaseGuard(e.state, serial);
  }

  // The last entry takes the removed one's place.
  void remove_at(std::size_t i) {
    Entry removed = std::move(displays_[i]);
    if (i + 1 != displays_.size()) displays_[i] = std::move(displays_.back());
    displays_.pop_back();
    factory_.remove(std::move(removed.display));
  }

  Factory factory_;
  std::vector<Entry> displays_;
  std::optional<std::chrono::steady_clock::duration> hold_;
  std::uint64_t lease_count_ = 0;
};

}  // namespace host_core::display_lease
