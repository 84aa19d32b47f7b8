#pragma once
// Byte streams as the channels see them: a reader, a writer and a shutdown
// handle that can live on three different threads.
//
// Contract for implementations (TCP and Unix sockets, usbmux sockets, the
// logical streams of the USB accessory link):
//  - `Reader::read` waits a bounded time. Readers handed to the multiplexer or
//    the link give up after about 50 ms with IoKind::TimedOut or
//    IoKind::WouldBlock, so their thread can re-check its stop flag; it may
//    also return IoKind::Interrupted, which callers retry.
//  - `StreamShutdown::shutdown` of the same stream, from any thread, makes a
//    blocked read return (end of stream or a closed kind) and later writes fail.
//  - A peer that vanishes never raises a signal: writes use MSG_NOSIGNAL or
//    the like.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/result.hpp"

namespace transport::stream {

// A readable byte stream, owned and used by one thread at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes into out: the count (at least 1), 0 at end of
  // stream (or for an empty out), or the error. Bounded as described above.
  virtual base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) = 0;
};

// A writable byte stream, owned and used by one thread at a time.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes a prefix of bytes: the count written (at least 1 for a non-empty
  // input), or the error. A write that stalls past the stream's write time-out
  // fails with IoKind::WouldBlock or IoKind::TimedOut.
  virtual base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) = 0;
  // Pushes out anything the writer holds back.
  virtual base::Result<void, base::IoError> flush() { return base::ok; }
  // Writes every byte: retries partial and interrupted writes; a write that
  // takes no bytes fails with IoKind::WriteZero; any other error is returned
  // as it is. A writer with a write time-out may apply it to the whole call.
  virtual base::Result<void, base::IoError> write_all(base::ByteSpan bytes);
};

// Writes every byte (Writer::write_all).
inline base::Result<void, base::IoError> write_all(Writer& writer, base::ByteSpan bytes) {
  return writer.write_all(bytes);
}

// Shuts a byte stream down in both directions, from any thread, so that a
// reader blocked on it returns. Errors are ignored.
class StreamShutdown {
 public:
  virtual ~StreamShutdown() = default;
  virtual void shutdown() = 0;
};

// A further handle of a TCP (or any stream socket) connection, used only to
// shut it down.
class TcpShutdown final : public StreamShutdown {
 public:
  explicit TcpShutdown(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void shutdown() override;

 private:
  base::UniqueFd fd_;
};

namespace detail {

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

// A part of a split stream, given by value or already boxed, as a box of the
// interface I.
template <class I, class P>
std::unique_ptr<I> box_part(P&& part) {
  using Part = std::remove_cvref_t<P>;
  if constexpr (IsUniquePtr<Part>::value) {
    return std::unique_ptr<I>(std::move(part));
  } else {
    static_assert(std::derived_from<Part, I>, "a split part must implement its interface");
    return std::make_unique<Part>(std::move(part));
  }
}

template <class P, class I>
concept PartOf = std::derived_from<std::remove_cvref_t<P>, I> ||
    (IsUniquePtr<std::remove_cvref_t<P>>::value&&
         std::derived_from<typename std::remove_cvref_t<P>::element_type, I>);

}  // namespace detail

// A byte stream that can be taken apart: `std::move(s).split()` consumes it
// and gives a Result whose value holds `reader`, `writer` and `shutdown`
// (each a part by value or a unique_ptr to one), or a base::IoError. Only
// generic code uses it; nothing holds a pointer to it.
template <class S>
concept SplitStream = requires(S&& s) {
  { std::move(s).split().ok() } -> std::convertible_to<bool>;
  { std::move(s).split().error() } -> std::convertible_to<base::IoError>;
  requires detail::PartOf<decltype(std::move(s).split().value().reader), Reader>;
  requires detail::PartOf<decltype(std::move(s).split().value().writer), Writer>;
  requires detail::PartOf<decltype(std::move(s).split().value().shutdown), StreamShutdown>;
};

// A byte stream whose parts are type-erased. Every cable stream reaches the
// server as one. Its own split hands its parts out unchanged and cannot fail.
struct BoxedStream {
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<StreamShutdown> shutdown;

  // Splits any SplitStream and boxes its three parts; the split's error
  // otherwise.
  template <SplitStream S>
  static base::Result<BoxedStream, base::IoError> create(S stream) {
    auto parts = std::move(stream).split();
    if (!parts.ok()) return base::Err{std::move(parts).error()};
    auto& p = parts.value();
    return BoxedStream{detail::box_part<Reader>(std::move(p.reader)),
                       detail::box_part<Writer>(std::move(p.writer)),
                       detail::box_part<StreamShutdown>(std::move(p.shutdown))};
  }

  base::Result<BoxedStream, base::IoError> split() && { return std::move(*this); }
};

static_assert(SplitStream<BoxedStream>);

}  // namespace transport::stream
