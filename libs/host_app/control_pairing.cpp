// The control loop's pairing and paired devices: pairing codes and events,
// forgetting, the input mode, orientation and profile choices, what a
// session teaches a profile, and saving the settings.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "base/quoted.hpp"
#include "host_app/control.hpp"
#include "host_app/detail/overload.hpp"
#include "host_app/files.hpp"
#include "host_core/names.hpp"
#include "usb_host/select.hpp"

namespace host_app::app {

namespace state = session::state;
using host_core::server::Origin;
using orientation::orientation_word;

// The shared check in front of orientation and profile changes. The word opens the log line, as
// in: nickname: "zz" is not a device key.
std::optional<PublicKey> Control::paired_key(std::string_view digits, std::string_view word) {
  const auto key = PublicKey::from_hex(digits);
  if (!key) {
    log(fmt::format("{}: {} is not a device key", word, base::quoted(digits)));
    return std::nullopt;
  }
  if (!config_.security->keyring()->peer(*key)) {
    log(fmt::format("{}: {} is not a paired device", word, key->fingerprint()));
    return std::nullopt;
  }
  return key;
}

void Control::pair_new_device() {
  const auto code = config_.security->open_pairing();  // its digits are wiped when it goes
  // Only the validity goes into the log; the code itself must stay out of it.
  log(fmt::format("pairing: code shown for a new device, valid {} s",
                  std::chrono::duration_cast<std::chrono::seconds>(config_.pairing_window).count()));
  pairing_ = PairingView{code.display(), std::nullopt};
}

// The key passed to notify_about() decides which device a notification is about. Events of devices
// that are not paired pass none, so they keep the name the event brought.
void Control::pairing_event(host_core::pairing::PairingEvent& event) {
  namespace pairing = host_core::pairing;
  std::visit(
      detail::Overload{
          [&](pairing::CodeShown& shown) {
            // The dialog and the engine's banner show this name beside the code: without its
            // invisible format characters, so a stranger cannot read as a known device.
            std::optional<std::string> shown_name;
            if (shown.for_device) shown_name = host_core::names::clean_device_name(*shown.for_device);
            pairing_ = PairingView{shown.code.display(), std::move(shown_name)};
            // A code opened from the window is for no device yet, so the session is left as it is.
            if (!shown.for_device) return;
            log(fmt::format("pairing: {} is not paired; a code is shown for it", *shown.for_device));
            auto notifications = session_.pairing_started(*shown.for_device, shown.code.display(), now());
            notify_about(std::nullopt, std::move(notifications));
            // The key is dropped only if the session really took the pairing state; otherwise it
            // still belongs to the session that goes on.
            if (std::holds_alternative<state::Pairing>(session_.state())) device_key_.reset();
          },
          [&](pairing::Closed&) {
            pairing_.reset();
            // Closing the code must not idle a session that is streaming or connecting meanwhile.
            if (std::holds_alternative<state::Pairing>(session_.state())) session_.go_idle(now());
          },
          [&](pairing::Paired& paired) {
            log(fmt::format("pairing: {} paired (key {})", paired.peer.name, paired.peer.key.fingerprint()));
            notify_about(paired.peer.key, {session::notification::Paired{paired.peer.name}});
          },
          [&](pairing::WrongCode& wrong) {
            log(fmt::format("pairing: {} used a wrong code, {} attempts left", wrong.device, wrong.attempts_left));
            notify_about(std::nullopt, session_.wrong_code(wrong.device, wrong.attempts_left));
          },
          [&](pairing::KeyChanged& changed) {
            log(fmt::format("pairing: {} has a new key ({} instead of {}); it must pair again", changed.device,
                            changed.new_key.fingerprint(), changed.previous_key.fingerprint()));
            // The previous key is the one the device was paired under, so its nickname is found
            // there and not under the new key.
            notify_about(changed.previous_key, {session::notification::KeyChanged{changed.device}});
          },
      },
      event);
}

// Removes the key from the keyring first and stops if that fails, so orientation, profile and
// session are touched only once the pairing is gone.
void Control::forget(std::string_view digits) {
  const auto key = PublicKey::from_hex(digits);
  if (!key) {
    log(fmt::format("pairing: cannot forget {}: not a key", base::quoted(digits)));
    return;
  }
  const auto forgotten = config_.security->forget(*key);
  if (!forgotten.ok()) {
    log(fmt::format("pairing: cannot forget the device: {}", forgotten.error().text()));
    return;
  }
  // The key was not paired: nothing to clean up, and nothing is logged.
  if (!*forgotten) return;
  log(fmt::format("pairing: forgot the device {}", key->fingerprint()));
  lock(*orientation_)->forget(*key);
  profiles_.forget(*key);
  // Saved after both the orientation book and the profiles dropped the key, so one write removes
  // it from the file.
  save_settings();
  if (const auto index = other_index(*key)) end_other(*index);
  if (handle_ && handle_->key == *key) {
    // Taken out at once, while disconnect() leaves the handle until the end report.
    auto handle = std::exchange(handle_, std::nullopt);
    end_by_user(*handle);
    auto [live, notifications] = session_.user_disconnect();
    (void)live;
    notify_about(device_key_, std::move(notifications));
  }
}

void Control::allow_input(bool allowed) {
  // Setting the same value again must not write the file or log.
  if (allowed == settings_.allow_input) return;
  settings_.allow_input = allowed;
  input_policy_->set(allowed ? host_core::input::InputMode::On : host_core::input::InputMode::Off);
  log(fmt::format("app: touch and pen input {}", allowed ? "allowed" : "turned off"));
  save_settings();
}

// Runs the change on the book, saves it if something changed, and then asks the device's running
// session to restart in the effective orientation.
void Control::change_orientation(
    std::string_view digits, const std::function<bool(orientation::OrientationBook&, const PublicKey&)>& change) {
  const auto key = paired_key(digits, "orientation");
  if (!key) return;
  bool changed = false;
  orientation::EffectiveOrientation effective;
  {
    // The block ends the lock before save_settings(), which takes the same lock again.
    auto book = lock(*orientation_);
    changed = change(*book, *key);
    effective = book->effective(*key);
  }
  if (changed) save_settings();
  // The restart does not depend on whether the book changed; the switch itself decides whether the
  // request is new.
  if (!handle_ || handle_->key != *key || !effective.orientation) return;
  if (handle_->orientation_switch.request(*effective.orientation, effective.follow_rotation)) {
    log(fmt::format("orientation: {} restarts in {}{}", key->fingerprint(), orientation_word(*effective.orientation),
                    effective.follow_rotation ? ", following its rotation" : ""));
  }
}

// The callback tells whether the profile really changed. Setting a nickname to the one it already
// has returns false, so nothing is logged or written.
void Control::change_profile(std::string_view digits, std::string_view word,
                             const std::function<bool(const PublicKey&)>& change) {
  const auto key = paired_key(digits, word);
  if (!key || !change(*key)) return;
  log(fmt::format("{}: changed for {}", word, key->fingerprint()));
  save_settings();
}

// Learns at once what identifies the device: its discovery id on the network, its serial on USB.
// What is worth keeping only if it streams waits in streaming_record_.
void Control::session_authenticated(const observe::SessionHandle& handle, Origin origin, devices::Link link,
                                    const devices::DeviceEntry* entry) {
  switch (origin) {
    case Origin::Network:
      if (profiles_.authenticated_on_network(handle.key, handle.device_id)) save_settings();
      break;
    case Origin::Usb:
      if (entry && entry->usb_serial) {
        // A serial that does not parse teaches the profile nothing; the session goes on all the
        // same.
        if (auto serial = usb_host::select::parse_serial(*entry->usb_serial); serial.ok()) {
          if (profiles_.authenticated_on_usb(handle.key, *serial)) {
            log(fmt::format("usb: {} is the device with USB serial {}", handle.key.fingerprint(), *serial));
            save_settings();
          }
        }
      }
      break;
    case Origin::Stream: break;
  }
  // A side of 0 or above kMaxPanelSide is refused, and one bad side leaves the whole panel size
  // empty.
  const auto side_ok = [](std::uint16_t side) { return side >= 1 && side <= profiles::kMaxPanelSide; };
  std::optional<profiles::PanelSize> panel;
  if (side_ok(handle.display.width) && side_ok(handle.display.height)) {
    panel = profiles::PanelSize{handle.display.width, handle.display.height};
  }
  streaming_record_ = StreamingRecord{
      handle.key, profiles::SessionFacts{entry ? entry->model : std::string(), panel, handle.decoders, link}};
}

// Taking the record out makes this run once per session start; a second streaming report finds
// nothing to record.
void Control::record_streaming() {
  auto record = std::exchange(streaming_record_, std::nullopt);
  if (!record) return;
  // Whole seconds since 1970; a clock before 1970 passes 0.
  const auto since = clocks_.wall().time_since_epoch();
  // Part seconds are dropped: 999 ms past a whole second still gives that second.
  const auto unix_seconds =
      since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  if (profiles_.started_streaming(record->key, record->facts, unix_seconds)) save_settings();
}

// Gathers orientations and profiles into the settings, then writes them. It locks the orientation
// book, so no caller may hold that lock.
void Control::save_settings() {
  settings_.orientations = lock(*orientation_)->remembered();
  settings_.profiles = profiles_.profiles();
  // Comes before the path check so that choices reach the stream policy even when there is no
  // settings file.
  streams_->update(profiles_);
  if (!config_.settings_path) return;
  const auto not_flushed = [this](std::string_view text) { log(fmt::format("app: {}", text)); };
  if (auto written = files::write_replacing(*config_.settings_path, settings_.to_text(), not_flushed);
      !written.ok()) {
    log(fmt::format("app: cannot save the settings to {}: {}", config_.settings_path->string(),
                    written.error().text));
  }
}

}  // namespace host_app::app
