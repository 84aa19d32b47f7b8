/*
 * Turns device touch and pen samples into sink calls, keeping in active_ and last_pen_ what the
 * sink is taken to hold. touch() and pen() count the message, release everything when there is no
 * rectangle, spend one token, then work sample by sample: map the coordinates, correct the phases
 * against that state, call the sink. A refused call puts the state back, and a refused lift sets a
 * mark the caller collects with take_lift_refused(). Messages without a token are still read for
 * lifts, so the rate limit cannot leave a finger or the pen down.
 */
#include "host_core/input/dispatcher.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace host_core::input::dispatcher {
namespace {

using protocol::input::PenPhase;
using protocol::input::TouchPhase;

bool is_ending(TouchPhase p) { return p == TouchPhase::Up || p == TouchPhase::Cancel; }
bool is_ending(PenPhase p) { return p == PenPhase::Up || p == PenPhase::Leave; }

std::optional<std::uint32_t> map_size(std::uint16_t size, std::uint32_t width) {
  // Zero yields no size instead of a tiny one. Other sizes scale with the width and stay within
  // 1..width: at 1920, size 1 gives 0 and becomes 1, while 65535 gives 1920.
  if (size == 0) return std::nullopt;
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::uint64_t{size} * w / 65535, 1, w));
}

DesktopContact as_desktop(const ActiveContact& a, TouchPhase phase) {
  return DesktopContact{a.size, a.id, a.x, a.y, a.primary, phase};
}

}  // namespace

// Works in 64 bits because 65535 times a large extent overflows 32. The top value would land one
// past the edge, so the offset stops at extent - 1: 65535 over 1920 gives 1920, then 1919.
std::int32_t map_axis(std::uint16_t value, std::int32_t origin, std::uint32_t extent) {
  const std::int64_t e = std::max<std::uint32_t>(extent, 1);
  const std::int64_t offset = std::min<std::int64_t>(std::int64_t{value} * e / 65535, e - 1);
  return static_cast<std::int32_t>(std::min<std::int64_t>(origin + offset, std::numeric_limits<std::int32_t>::max()));
}

InputDispatcher::InputDispatcher(RateLimit limit) : tokens_(limit.initial_tokens), limit_(limit) {}

// Refills for the time since the last call, up to the burst, then spends one token for the whole
// message. The first call only sets the clock, and time that runs backwards adds nothing. At 1000
// per second, 10 ms bring back 10 tokens.
bool InputDispatcher::take_token(std::uint64_t now_us) {
  if (refilled_at_us_) {
    const double seconds = now_us > *refilled_at_us_ ? double(now_us - *refilled_at_us_) / 1e6 : 0.0;
    tokens_ = std::min(limit_.burst, tokens_ + limit_.rate_per_s * seconds);
  }
  refilled_at_us_ = now_us;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  ++stats_.rate_limited;
  return false;
}

void InputDispatcher::sink_failed(const std::string& text) {
  ++stats_.sink_errors;
  if (!stats_.first_sink_error) stats_.first_sink_error = text;
}

void InputDispatcher::touch(const protocol::input::TouchFrame& frame, const std::optional<Rect>& rect,
                            std::uint64_t now_us, InputSink& sink) {
  ++stats_.touch_messages;
  if (!rect) {
    ++stats_.without_target;
    release_all(sink);
    return;
  }
  const bool full = take_token(now_us);
  const std::size_t capacity = sink.max_touch_contacts();

  for (const auto& sample : frame.samples) {
    // Kept to undo the whole sample if the sink refuses it, and to tell which fingers the sink
    // already knew.
    const std::vector<ActiveContact> before = active_;
    // Runs parallel to active_: a new finger is pushed to both, and none is removed before the
    // sink accepts, so one index fits both and `before`.
    std::vector<std::optional<TouchPhase>> change(active_.size());
    bool any = false;

    for (const auto& c : sample.contacts) {
      if (!full && !is_ending(c.phase)) continue;
      auto it = std::find_if(active_.begin(), active_.end(),
                             [&](const ActiveContact& a) { return a.device_id == c.id; });
      if (it != active_.end()) {
        const std::size_t i = static_cast<std::size_t>(it - active_.begin());
        if (c.phase != TouchPhase::Cancel) {
          it->x = map_axis(c.x, rect->x, rect->width);
          it->y = map_axis(c.y, rect->y, rect->height);
          if (auto size = map_size(c.size, rect->width)) it->size = size;
        }
        // The sink already has this finger down, so a repeated Down reaches it as a Move.
        change[i] = c.phase == TouchPhase::Down ? TouchPhase::Move : c.phase;
        any = true;
      } else if (c.phase == TouchPhase::Down && active_.size() < capacity) {
        // Takes the lowest number no held finger uses: with 1 and 2 held, the next is 0.
        std::uint32_t id = 0;
        while (std::any_of(active_.begin(), active_.end(), [&](const ActiveContact& a) { return a.id == id; })) ++id;
        ActiveContact added;
        added.size = map_size(c.size, rect->width);
        added.id = id;
        added.x = map_axis(c.x, rect->x, rect->width);
        added.y = map_axis(c.y, rect->y, rect->height);
        added.primary = active_.empty();
        added.device_id = c.id;
        active_.push_back(added);
        change.push_back(TouchPhase::Down);
        any = true;
      } else {
        ++stats_.ignored;
      }
    }
    if (!any) continue;

    // A finger lifting somewhere new first moves there, so the lift lands
    // where the device saw it.
    bool moved_lift = false;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (change[i] == TouchPhase::Up && (active_[i].x != before[i].x || active_[i].y != before[i].y))
        moved_lift = true;
    if (moved_lift) {
      std::vector<DesktopContact> moves;
      // Leaves out fingers new in this sample, since their Down has not been sent yet.
      for (std::size_t i = 0; i < before.size(); ++i) moves.push_back(as_desktop(active_[i], TouchPhase::Move));
      ++stats_.touch_frames_applied;
      if (auto r = sink.touch(sample.time_us, moves); !r.ok()) {
        sink_failed(r.error());
        active_ = before;
        lift_refused_ = true;
        continue;
      }
    }

    // A frame lists every held finger; one the sample does not mention goes as a Move at its old
    // place.
    std::vector<DesktopContact> contacts;
    bool ends = false;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      const TouchPhase phase = change[i].value_or(TouchPhase::Move);
      ends = ends || is_ending(phase);
      contacts.push_back(as_desktop(active_[i], phase));
    }
    ++stats_.touch_frames_applied;
    if (auto r = sink.touch(sample.time_us, contacts); !r.ok()) {
      sink_failed(r.error());
      active_ = before;
      if (ends) lift_refused_ = true;
      continue;
    }
    // Ended fingers go only after the sink took the frame, so a refused lift still counts as held.
    std::vector<ActiveContact> kept;
    for (std::size_t i = 0; i < active_.size(); ++i)
      if (!change[i] || !is_ending(*change[i])) kept.push_back(active_[i]);
    active_ = std::move(kept);
  }
}

void InputDispatcher::pen(const protocol::input::PenEvent& event, const std::optional<Rect>& rect,
                          std::uint64_t now_us, InputSink& sink) {
  ++stats_.pen_messages;
  if (!rect) {
    ++stats_.without_target;
    release_all(sink);
    return;
  }
  const bool full = take_token(now_us);

  for (const auto& s : event.samples) {
    if (!full && !is_ending(s.phase)) continue;
    DesktopPen now;
    now.time_us = s.time_us;
    now.x = map_axis(s.x, rect->x, rect->width);
    now.y = map_axis(s.y, rect->y, rect->height);
    now.pressure = s.pressure;
    now.tilt_x = s.tilt_x;
    now.tilt_y = s.tilt_y;
    now.rotation = s.rotation;
    now.barrel = s.barrel;
    now.eraser = s.eraser;
    now.inverted = s.inverted;

    const bool in_range = last_pen_.has_value();
    const bool in_contact = in_range && (last_pen_->phase == PenPhase::Down || last_pen_->phase == PenPhase::Move);
    const auto with = [&](PenPhase phase, bool keep_pressure) {
      DesktopPen p = now;
      p.phase = phase;
      if (!keep_pressure) p.pressure = 0;
      return p;
    };
    std::vector<DesktopPen> out;
    // Reads last_pen_, so it may run only while in contact. The extra move keeps the last pressure
    // and buttons, so the stroke reaches the new place before the Up drops the pressure to 0.
    const auto lift = [&] {
      if (now.x != last_pen_->x || now.y != last_pen_->y) {
        DesktopPen move = now;
        move.phase = PenPhase::Move;
        move.pressure = last_pen_->pressure;
        move.barrel = last_pen_->barrel;
        move.eraser = last_pen_->eraser;
        move.inverted = last_pen_->inverted;
        out.push_back(move);
      }
      out.push_back(with(PenPhase::Up, false));
    };

    switch (s.phase) {
      case PenPhase::Down:
        out.push_back(with(in_contact ? PenPhase::Move : PenPhase::Down, true));
        break;
      case PenPhase::Move:
        out.push_back(in_contact ? with(PenPhase::Move, true) : with(PenPhase::Hover, false));
        break;
      case PenPhase::Up:
        if (in_contact)
          lift();
        else
          ++stats_.ignored;
        break;
      case PenPhase::Leave:
        if (in_contact) lift();
        if (in_range)
          out.push_back(with(PenPhase::Leave, false));
        else
          ++stats_.ignored;
        break;
      case PenPhase::Hover:
        if (in_contact) lift();
        out.push_back(with(PenPhase::Hover, false));
        break;
    }

    for (const DesktopPen& p : out) {
      // The state advances one step at a time, so a refusal takes back just that step, and the
      // break drops those after it.
      const std::optional<DesktopPen> previous = last_pen_;
      if (p.phase == PenPhase::Leave)
        last_pen_.reset();
      else
        last_pen_ = p;
      ++stats_.pen_samples_applied;
      if (auto r = sink.pen(p); !r.ok()) {
        sink_failed(r.error());
        last_pen_ = previous;
        if (is_ending(p.phase)) lift_refused_ = true;
        break;
      }
    }
  }
}

// Forgets fingers and pen whether or not the sink agrees; a refusal shows only in the stats and
// the mark. A pen in contact gets Up then Leave, a hovering one just Leave, and Leave is tried
// even if Up fails.
void InputDispatcher::release_all(InputSink& sink) {
  bool failed = false;
  if (!active_.empty()) {
    std::vector<DesktopContact> cancels;
    for (const auto& a : active_) cancels.push_back(as_desktop(a, TouchPhase::Cancel));
    active_.clear();
    ++stats_.touch_frames_applied;
    if (auto r = sink.touch(0, cancels); !r.ok()) {
      sink_failed(r.error());
      failed = true;
    }
  }
  if (last_pen_) {
    DesktopPen last = *last_pen_;
    last_pen_.reset();
    last.pressure = 0;
    std::vector<PenPhase> phases;
    if (last.phase == PenPhase::Down || last.phase == PenPhase::Move) phases.push_back(PenPhase::Up);
    phases.push_back(PenPhase::Leave);
    for (PenPhase phase : phases) {
      last.phase = phase;
      ++stats_.pen_samples_applied;
      if (auto r = sink.pen(last); !r.ok()) {
        sink_failed(r.error());
        failed = true;
      }
    }
  }
  if (failed) lift_refused_ = true;
}

bool InputDispatcher::take_lift_refused() { return std::exchange(lift_refused_, false); }

void InputDispatcher::forget() {
  active_.clear();
  last_pen_.reset();
}

}  // namespace host_core::input::dispatcher
