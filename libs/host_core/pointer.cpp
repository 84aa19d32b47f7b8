/*
 * Turns pointer samples into wire messages. run_pointer polls the source and hands each sample to
 * PointerFeed, which shrinks a new image through PointerImage::fit, asks ShapeCache for its id,
 * cuts it into chunks if the id is new, and maps the position to 16 bits. Shapes and positions
 * meet only in the shape id, so chunks are sent before the position that names them. The feed's
 * state (last image, last position, next sequence number) is unlocked and carries over from call
 * to call.
 */
#include "host_core/pointer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace host_core::pointer {
namespace {

constexpr std::uint32_t kMaxSide = 256;

std::uint16_t hold16(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return static_cast<std::uint16_t>(std::clamp(v, lo, hi));
}

// One halving step: each new pixel averages a 2 x 2 block, colours weighted
// by alpha so transparent pixels do not darken the edge.
PointerImage halve(const PointerImage& src) {
  // An odd last column or row is dropped: 257 wide gives 128, read from columns 0 to 255. A hot
  // spot at 256 would then land on 128, so it is held to 127. A side of 1 stays 1, and the min on
  // the source index reads its single row or column twice.
  PointerImage out;
  out.width = std::max<std::uint32_t>(src.width / 2, 1);
  out.height = std::max<std::uint32_t>(src.height / 2, 1);
  out.hot_x = std::min(src.hot_x / 2, out.width - 1);
  out.hot_y = std::min(src.hot_y / 2, out.height - 1);
  out.rgba.assign(std::size_t{out.width} * out.height * 4, 0);
  for (std::uint32_t py = 0; py < out.height; ++py) {
    const std::uint32_t rows[2] = {std::min(2 * py, src.height - 1), std::min(2 * py + 1, src.height - 1)};
    for (std::uint32_t px = 0; px < out.width; ++px) {
      const std::uint32_t cols[2] = {std::min(2 * px, src.width - 1), std::min(2 * px + 1, src.width - 1)};
      std::uint64_t alpha = 0, sum[3] = {0, 0, 0};
      for (std::uint32_t r : rows)
        for (std::uint32_t c : cols) {
          const std::uint8_t* p = &src.rgba[(std::size_t{r} * src.width + c) * 4];
          alpha += p[3];
          for (int k = 0; k < 3; ++k) sum[k] += std::uint64_t{p[k]} * p[3];
        }
      std::uint8_t* q = &out.rgba[(std::size_t{py} * out.width + px) * 4];
      // A fully transparent block keeps the zeros from assign, which also avoids dividing by zero
      // below.
      if (alpha == 0) continue;
      for (int k = 0; k < 3; ++k) q[k] = static_cast<std::uint8_t>(sum[k] / alpha);
      // Rounds to nearest; the largest sum, 4 x 255 = 1020, still gives 255.
      q[3] = static_cast<std::uint8_t>((alpha + 2) / 4);
    }
  }
  return out;
}

// Rounding up lets floor(wire * side / 65535) give v back while side is at most 65535. For v =
// 1919 and side = 1920 the quotient is about 65500.87, sent as 65501. Rounded down, it would come
// back as 1918.
std::uint16_t scale_to_wire(std::int32_t v, std::uint32_t side) {
  // ceil(v * 65535 / side) for 0 <= v < side.
  const std::uint64_t n = std::uint64_t(v) * 65535;
  return static_cast<std::uint16_t>((n + side - 1) / side);
}

}  // namespace

base::Result<SharedImage, std::string> PointerImage::from_rgba(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t hot_x, std::uint32_t hot_y,
                                                               base::Bytes rgba) {
  // Widened before multiplying: in 32 bits a 65536 x 65536 size would wrap to 0. The zero-side
  // check is separate because an empty buffer matches a need of 0, and width - 1 below relies on
  // it.
  const std::uint64_t need = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || rgba.size() != need)
    return base::Err{fmt::format("a {} x {} pointer needs {} bytes, not {}", width, height, need, rgba.size())};
  auto image = std::make_shared<PointerImage>();
  image->rgba = std::move(rgba);
  image->width = width;
  image->height = height;
  image->hot_x = std::min(hot_x, width - 1);
  image->hot_y = std::min(hot_y, height - 1);
  return SharedImage(std::move(image));
}

PointerImage::Fitted PointerImage::fit(const SharedImage& image, std::uint32_t desktop_width,
                                       std::uint32_t desktop_height) {
  Fitted fitted{image, desktop_width, desktop_height};
  // The desktop size is halved in step so the pointer keeps its size relative to the desktop. Each
  // pass builds a new image, so the caller's shared one is never altered.
  while (fitted.image->width > kMaxSide || fitted.image->height > kMaxSide) {
    fitted.image = std::make_shared<const PointerImage>(halve(*fitted.image));
    fitted.desktop_width = std::max<std::uint32_t>(fitted.desktop_width / 2, 1);
    fitted.desktop_height = std::max<std::uint32_t>(fitted.desktop_height / 2, 1);
  }
  return fitted;
}

bool SampleCadence::wait(const transport::clock::MonotonicClock& clock, const Sleep& sleep, std::uint64_t timeout_us) {
  const std::uint64_t now = clock.now_us();
  if (!due_us_) due_us_ = now;
  // A time-out leaves due_us_ as it was, so the next call waits only for what remains. A sample
  // due exactly at the time-out still counts as due.
  if (*due_us_ > now + timeout_us) {
    sleep(timeout_us);
    return false;
  }
  if (*due_us_ > now) sleep(*due_us_ - now);
  // The clock is read again because the sleep may overrun. With an interval of 16 and a sample due
  // at 100, waking at 105 keeps the next at 116, while waking at 120 has passed that, so the next
  // is 136.
  const std::uint64_t after = clock.now_us();
  due_us_ = *due_us_ + interval_us_ > after ? *due_us_ + interval_us_ : after + interval_us_;
  return true;
}

// The hot spot counts too, so equal pixels with another hot spot make a different shape. The byte
// comparison comes last, after the cheap ones.
bool PointerImage::same_pixels(const PointerImage& o) const {
  return width == o.width && height == o.height && hot_x == o.hot_x && hot_y == o.hot_y && rgba == o.rgba;
}

ShapeCache::Id ShapeCache::id_for(const SharedImage& image, std::uint32_t desktop_width,
                                  std::uint32_t desktop_height) {
  for (const Entry& e : entries_) {
    if (e.desktop_width != desktop_width || e.desktop_height != desktop_height) continue;
    // Each entry shares ownership of its image, so a matching address really is the same object
    // and not a new one in freed memory.
    if (e.image == image || e.image->same_pixels(*image)) return {e.id, false};
  }
  // Ids wrap from 65535 to 0, but the entries held have consecutive ids, so no two of them share
  // one. A hit does not move its entry: eviction goes by age of insertion, not by last use.
  const std::uint16_t id = next_id_++;
  entries_.push_back({id, image, desktop_width, desktop_height});
  if (entries_.size() > kCapacity) entries_.pop_front();
  return {id, true};
}

std::vector<protocol::pointer::PointerShapeChunk> shape_chunks(std::uint16_t id, const PointerImage& image,
                                                               std::uint32_t desktop_width,
                                                               std::uint32_t desktop_height) {
  constexpr std::size_t kChunk = protocol::pointer::kMaxShapeChunk;
  std::vector<protocol::pointer::PointerShapeChunk> chunks;
  // Every chunk repeats the shape's sizes and hot spot, and offset tells where its bytes belong.
  // The last chunk may be shorter, and an image without bytes gives none.
  for (std::size_t offset = 0; offset < image.rgba.size(); offset += kChunk) {
    protocol::pointer::PointerShapeChunk c;
    c.shape_id = id;
    c.width = hold16(image.width, 0, 65535);
    c.height = hold16(image.height, 0, 65535);
    c.hot_x = hold16(image.hot_x, 0, 65535);
    c.hot_y = hold16(image.hot_y, 0, 65535);
    c.desktop_width = hold16(desktop_width, 1, 8192);
    c.desktop_height = hold16(desktop_height, 1, 8192);
    c.offset = static_cast<std::uint32_t>(offset);
    const std::size_t n = std::min(kChunk, image.rgba.size() - offset);
    c.bytes.assign(image.rgba.begin() + offset, image.rgba.begin() + offset + n);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Sides are at least 1 because scale_to_wire divides by them.
PointerFeed::PointerFeed(std::uint32_t desktop_width, std::uint32_t desktop_height)
    : desktop_width_(std::max<std::uint32_t>(desktop_width, 1)),
      desktop_height_(std::max<std::uint32_t>(desktop_height, 1)) {
  report_.on_device = true;
}

// The desktop size is read here and then kept for the feed's life.
PointerFeed::PointerFeed(const PointerSource& source)
    : PointerFeed(source.desktop_size().first, source.desktop_size().second) {}

PointerFeed::Output PointerFeed::on_sample(const PointerSample& sample, std::uint64_t now_us) {
  Output out;
  ++report_.samples;
  // A new shape is handled even while the pointer is hidden or outside the desktop. A sample
  // without an image leaves the last shape in place and reports the pointer hidden.
  if (sample.image && sample.image != last_image_) {
    // Identity first: a steady pointer costs one comparison per sample.
    const auto fitted = PointerImage::fit(sample.image, desktop_width_, desktop_height_);
    const auto id = cache_.id_for(fitted.image, fitted.desktop_width, fitted.desktop_height);
    if (id.is_new) {
      out.chunks = shape_chunks(id.id, *fitted.image, fitted.desktop_width, fitted.desktop_height);
      ++report_.shapes_sent;
      report_.shape_messages += out.chunks.size();
    } else {
      ++report_.shapes_reused;
    }
    last_image_ = sample.image;
    last_shape_id_ = id.id;
  }

  protocol::pointer::PointerPosition pos;
  // The far edge is outside: x = 1920 on a 1920-wide desktop is hidden. This also meets the range
  // scale_to_wire needs.
  const bool inside = sample.x >= 0 && sample.y >= 0 && std::uint32_t(sample.x) < desktop_width_ &&
                      std::uint32_t(sample.y) < desktop_height_;
  if (sample.image && sample.visible && inside) {
    pos.visible = true;
    pos.shape_id = last_shape_id_;
    pos.x = scale_to_wire(sample.x, desktop_width_);
    pos.y = scale_to_wire(sample.y, desktop_height_);
  }
  // Time and sequence are left out, as they are set only for a position that is sent. Hidden
  // positions carry no coordinates, so moving about outside the desktop sends one message, not
  // many.
  const bool changed = !last_sent_ || last_sent_->position.visible != pos.visible ||
                       last_sent_->position.shape_id != pos.shape_id || last_sent_->position.x != pos.x ||
                       last_sent_->position.y != pos.y;
  if (changed) {
    pos.time_us = sample.time_us;
    pos.sequence = next_sequence_++;
    last_sent_ = Sent{pos, now_us};
    ++report_.positions_sent;
    out.position = pos;
  }
  return out;
}

std::optional<protocol::pointer::PointerPosition> PointerFeed::repeat_due(std::uint64_t now_us) {
  // If now_us is before the last send, the unsigned difference wraps to a huge value and passes
  // the second test; the third then returns none.
  if (!last_sent_ || now_us - last_sent_->at_us < kRepeatUs || now_us < last_sent_->at_us) return std::nullopt;
  // Repeats draw on the same counter as new positions, so sequence numbers keep rising across
  // both, while time_us stays that of the sample.
  last_sent_->position.sequence = next_sequence_++;
  last_sent_->at_us = now_us;
  ++report_.positions_sent;
  ++report_.repeats;
  return last_sent_->position;
}

PointerReport run_pointer(PointerSource& source, PointerFeed& feed, const PointerActions& actions) {
  constexpr std::chrono::microseconds kPoll{20'000};
  while (!actions.should_stop()) {
    if (auto sample = source.poll(kPoll)) {
      // A failed send is counted and the loop carries on.
      auto out = feed.on_sample(*sample, actions.now_us());
      for (auto& chunk : out.chunks)
        if (!actions.send_control(protocol::control::ControlMessage(std::move(chunk)))) ++feed.report().send_errors;
      if (out.position && !actions.send_position(*out.position)) ++feed.report().send_errors;
    }
    // Checked on every turn, with or without a sample, so a resting pointer is still repeated. A
    // position sent just above has restarted the 250 ms.
    if (auto again = feed.repeat_due(actions.now_us()))
      if (!actions.send_position(*again)) ++feed.report().send_errors;
  }
  return feed.report();
}

}  // namespace host_core::pointer
