// Device names, models, cable labels and failure texts reach the window's
// state as devices and cables reported them. Whatever they hold, the state's
// text is valid UTF-8 JSON that reads back with its fixed keys, and its value
// form holds the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "host_app/app_state.hpp"

namespace {

using host_app::app::Snapshot;
using host_app::devices::DeviceEntry;
using host_app::devices::DeviceKey;
using host_app::devices::Link;
using host_app::devices::UsbState;
using host_app::problem::Kind;
using host_app::problem::Problem;
namespace state = host_app::session::state;

// The input cut at each zero byte; past the end, empty texts.
class Texts {
 public:
  // The loop runs one step past the last byte so that the final piece is taken too. The bytes a,
  // 0, b give "a" and "b"; an empty input gives one empty text, and a zero at the end adds an
  // empty one.
  explicit Texts(std::string_view data) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= data.size(); ++i) {
      if (i == data.size() || data[i] == '\0') {
        texts_.emplace_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  // Each call uses up one text, so the order of calls decides which part of the input reaches
  // which field.
  std::string next() { return at_ < texts_.size() ? texts_[at_++] : std::string(); }
  // A small number from the next text's length.
  std::size_t choice(std::size_t n) { return next().size() % n; }

 private:
  std::vector<std::string> texts_;
  std::size_t at_ = 0;
};

// Reordering or adding calls on the texts changes what saved inputs mean. Values inside braces are
// evaluated left to right, so the order holds there as well.
Snapshot snapshot_of(Texts& t) {
  Snapshot s;
  s.host_name = t.next();
  s.engine = host_app::app::engine::Ready{t.choice(2) == 1, t.next()};
  // The length of a text picks the session state: a text of 5 bytes gives 5 % 4 = 1, the waiting
  // state. The contents of that text are not used.
  switch (t.choice(4)) {
    case 0: s.session = state::Streaming{t.next(), host_app::session::LiveNumbers{1.5, 2.25, 0.125}, {}, Link::Usb}; break;
    case 1: s.session = state::Waiting{t.next(), t.next(), {}, Problem(Kind::UsbCableSetup, t.next()), Link::Adb}; break;
    case 2: s.session = state::Reconnecting{t.next(), {}, Problem(Kind::Lost, t.next()), true, Link::Wifi}; break;
    default: s.session = state::Failed{t.next(), Problem(Kind::Firewall, t.next())}; break;
  }
  // The same id as the paired device below, so the session belongs to a device the state knows.
  s.session_device = std::string(64, 'a');
  s.since_unix_ms = 1;
  // Gives 0, 1 or 2; the 0 tests that the state still reports at least one device.
  s.max_devices = t.choice(3);

  DeviceEntry cable;
  // Both kinds are failures that carry a text, so the input reaches the cable's problem wording
  // either way.
  cable.usb_state = UsbState{t.choice(2) == 1 ? UsbState::Kind::Failed : UsbState::Kind::CableSetupFailed, t.next()};
  cable.name = t.next();
  cable.model = t.next();
  cable.key = DeviceKey::usb(t.next());
  cable.usb_serial = t.next();
  cable.link = Link::Usb;
  DeviceEntry network;
  network.name = t.next();
  network.model = t.next();
  // This key is a number, so the length of a text serves as its source.
  network.key = DeviceKey::network(t.next().size());
  s.devices = {cable, network};

  host_app::app::PairedDevice paired;
  paired.id = std::string(64, 'a');
  paired.name = t.next();
  paired.fingerprint = t.next();
  paired.profile.nickname = t.next();
  paired.profile.model = t.next();
  // Shares the cable's serial, so a paired device and a plugged-in cable can be matched whatever
  // the input holds.
  paired.profile.usb_serial = cable.usb_serial;
  s.paired = {paired};

  s.pairing = host_app::app::PairingView{t.next(), t.next()};
  s.orientation_prompt = host_app::orientation::OrientationPrompt{t.next(), t.next()};
  s.network = host_app::network::ConnectedNetwork{t.next(), true, host_app::network::Category::Domain};
  // There is always exactly one other session, and the checks on the JSON rely on it when they
  // read element 0.
  s.others = {host_app::app::OtherSession{std::nullopt, t.next(), state::Inviting{t.next()}}};
  return s;
}

// Takes ordered JSON because the plain type sorts its keys, which would hide a change in their
// order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Texts texts(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto app_state = host_app::view::AppState::from_snapshot(snapshot_of(texts));
  const std::string text = host_app::view::json_text(app_state);
  FUZZ_CHECK(base::utf8::is_valid(text));

  // With exceptions turned off, text that does not parse comes back as a discarded value, which
  // the next check catches.
  const auto read = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!read.is_discarded());
  using Keys = std::vector<std::string>;
  // Compares names and order at once. It has to come before the lookups below, since reading a
  // missing key from a constant object is undefined.
  FUZZ_CHECK(keys_of(read) == (Keys{"hostName", "engine", "session", "otherSessions", "maxDevices", "devices",
                                    "inputAllowed", "pairing", "paired", "orientationPrompt", "network"}));
  FUZZ_CHECK(keys_of(read["session"]).size() == 14 && keys_of(read["otherSessions"][0]).size() == 14);
  FUZZ_CHECK(read["devices"].size() == 2);
  for (const auto& device : read["devices"]) FUZZ_CHECK(keys_of(device).size() == 18);
  FUZZ_CHECK(keys_of(read["paired"][0]).size() == 18);
  FUZZ_CHECK(read["maxDevices"].get<std::uint64_t>() >= 1);

  // Both sides are plain JSON here, so this compares contents and not key order.
  FUZZ_CHECK(host_app::view::json_value(app_state) == nlohmann::json::parse(text, nullptr, false));
  return 0;
}
