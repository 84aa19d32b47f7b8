// Feeds arbitrary bytes to the usbmux reply decoder the way the watcher does
// (messages taken from the front of one buffer) and to the property-list
// reader; whatever the reader accepts must come back unchanged through the
// writer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usbmux/codec.hpp"
#include "usbmux/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteSpan bytes(data, size);
  for (;;) {
    auto m = usbmux::codec::parse_message(bytes);
    if (!m.ok() || !m->has_value()) break;
    const std::size_t length = (*m)->length;
    if (length < usbmux::codec::kHeaderSize || length > bytes.size()) __builtin_trap();
    (void)usbmux::codec::debug_text((*m)->reply);
    bytes = bytes.subspan(length);
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = usbmux::plist::read(text);
  if (value.ok()) {
    auto written = usbmux::plist::write(*value);
    if (written.ok()) {
      auto again = usbmux::plist::read(*written);
      if (!again.ok()) __builtin_trap();
      auto rewritten = usbmux::plist::write(*again);
      if (!rewritten.ok() || *rewritten != *written) __builtin_trap();
    }
  }
  return 0;
}
