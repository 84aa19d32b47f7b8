// The largest usbmux message the codec takes (262,144 bytes) made of as many
// small keys as fit, the shape that made a duplicate check by scanning cost
// hundreds of milliseconds. Goal: under 10 ms.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "usbmux/codec.hpp"

namespace {

base::Bytes largest_message() {
  constexpr std::size_t kLimit = 262'144;
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>MessageType</key>\n\t<string>Result</string>\n\t<key>Number</key>\n\t<integer>0</integer>\n";
  const std::string tail = "</dict>\n</plist>\n";
  std::string xml = head;
  for (std::size_t i = 0;; ++i) {
    const std::string entry = fmt::format("\t<key>k{}</key>\n\t<true/>\n", i);
    if (16 + xml.size() + entry.size() + tail.size() > kLimit) break;
    xml += entry;
  }
  xml += tail;
  const auto length = static_cast<std::uint32_t>(16 + xml.size());
  base::Bytes message;
  for (std::uint32_t field : {length, 1u, 8u, 1u}) {
    for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<std::uint8_t>(field >> shift));
  }
  message.insert(message.end(), xml.begin(), xml.end());
  return message;
}

void BM_UsbmuxLargestMessage(benchmark::State& state) {
  const base::Bytes message = largest_message();
  for (auto _ : state) {
    auto parsed = usbmux::codec::parse_message(message);
    if (!parsed.ok() || !parsed->has_value()) state.SkipWithError("the message did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_UsbmuxLargestMessage)->Unit(benchmark::kMillisecond);

}  // namespace
