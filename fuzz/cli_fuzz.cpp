// Command lines into the host's command-line model: words cut from the input
// at zero bytes, after the program name. A line either gives settings that
// keep every rule of the model, or fails with a text to print; nothing is
// thrown and nothing half-parsed comes back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "macos_host/cli.hpp"
#include "transport/secure/pairing.hpp"
#include "usb_host/select.hpp"

namespace {

using namespace macos_host::cli;

void check_code(const std::optional<std::string>& code) {
  if (!code) return;
  FUZZ_CHECK(code->size() == 6);
  for (const char c : *code) FUZZ_CHECK(c >= '0' && c <= '9');
}

void check_serve(const ServeArgs& a) {
  FUZZ_CHECK(a.bitrate_kbps >= 500 && a.bitrate_kbps <= 500'000);
  FUZZ_CHECK(a.min_bitrate_kbps >= 100 && a.min_bitrate_kbps <= a.bitrate_kbps);
  FUZZ_CHECK(a.max_fps >= 1 && a.max_fps <= 480);
  FUZZ_CHECK(a.max_devices >= 1 && a.max_devices <= 8);
  FUZZ_CHECK(!(a.monitor.is_virtual() && a.source == PictureSource::TestPattern));
  FUZZ_CHECK(a.usb == Toggle::On || a.usb_devices.empty());
  for (const auto& serial : a.usb_devices) {
    const auto again = usb_host::select::parse_serial(serial);
    FUZZ_CHECK(again.ok() && *again == serial);
  }
  check_code(a.pairing_code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"macos-host"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) words.push_back(std::move(word));

  const auto cli = Cli::parse_args(words);
  if (!cli.ok()) {
    const ParseError& e = cli.error();
    FUZZ_CHECK(!e.text.empty() && e.text.back() == '\n');
    const bool shown = e.kind == ParseError::Kind::DisplayHelp || e.kind == ParseError::Kind::DisplayVersion;
    FUZZ_CHECK(shown == (e.exit_code == 0));
    FUZZ_CHECK(shown || !e.message.empty());
    return 0;
  }
  if (const auto* serve = std::get_if<ServeArgs>(&cli->command)) check_serve(*serve);
  if (const auto* pair = std::get_if<PairArgs>(&cli->command)) {
    FUZZ_CHECK(pair->timeout_s >= 1 && pair->timeout_s <= 86'400);
    check_code(pair->pairing_code);
  }
  if (const auto* unpair = std::get_if<UnpairArgs>(&cli->command)) FUZZ_CHECK(unpair->device.has_value() != unpair->all);
  return 0;
}
