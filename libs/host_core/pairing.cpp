#include "host_core/pairing.hpp"

#include <utility>

namespace host_core::pairing {

namespace {

// A copy straight from the digit bytes: no intermediate text is left behind.
PairingCode copy_of(const PairingCode& code) {
  return *PairingCode::parse(base::as_chars(code.bytes()));
}

}  // namespace

PairingCode PairingGate::open_new(Instant now) {
  PairingCode fresh = PairingCode::random();
  ++issued;
  // Wipe the old digits before the new ones take their place.
  code.reset();
  code.emplace(OpenCode{copy_of(fresh), now + settings.lifetime, issued, settings.attempts_per_code});
  return fresh;
}

OpenCode* PairingGate::valid_code(Instant now) {
  if (!code) return nullptr;
  if (now >= code->expires) {
    code.reset();
    return nullptr;
  }
  return &*code;
}

bool PairingGate::commit(std::uint64_t generation, Instant now) {
  if (code && now >= code->expires) {
    code.reset();
    return false;
  }
  if (!code || code->generation != generation) return false;
  failures = 0;
  code.reset();  // a code serves one pairing
  return true;
}

std::optional<PairingGate::Attempt> PairingGate::take_attempt(Instant now) {
  OpenCode* open = valid_code(now);
  if (!open || open->attempts_left == 0) return std::nullopt;
  --open->attempts_left;
  return Attempt{copy_of(open->code), open->generation};
}

std::uint8_t PairingGate::record_failure(Instant now) {
  if (failures < 255) ++failures;
  if (failures >= settings.max_failures || !code || code->attempts_left == 0) {
    code.reset();
    locked_until = now + settings.lockout;
    return 0;
  }
  return code->attempts_left;
}

bool PairingGate::may_open_by_itself(Instant now) const {
  return settings.auto_open && failures < settings.max_failures &&
         (!locked_until || now >= *locked_until);
}

HostSecurity::HostSecurity(HostLabel label, std::shared_ptr<Keyring> keyring, GateSettings settings,
                           Now now)
    : label_(std::move(label)), keyring_(std::move(keyring)), now_(std::move(now)), gate_(settings) {}

PairingCode HostSecurity::open_pairing() {
  const Instant now = now_();
  std::optional<PairingCode> shown;
  Duration time_left{};
  {
    std::lock_guard lock(gate_mutex_);
    gate_.locked_until.reset();
    gate_.failures = 0;
    // A valid code is kept as it is, with the attempts it has left.
    OpenCode* open = gate_.valid_code(now);
    if (open) {
      shown.emplace(copy_of(open->code));
    } else {
      shown.emplace(gate_.open_new(now));
      open = &*gate_.code;
    }
    time_left = open->expires - now;
  }
  PairingCode given = copy_of(*shown);
  emit(CodeShown{std::move(*shown), std::nullopt, time_left});
  return given;
}

void HostSecurity::close_pairing() {
  bool held = false;
  {
    std::lock_guard lock(gate_mutex_);
    held = gate_.code.has_value();
    gate_.close();
  }
  if (held) emit(Closed{});
}

std::optional<CurrentCode> HostSecurity::current_code() {
  std::lock_guard lock(gate_mutex_);
  const Instant now = now_();
  OpenCode* open = gate_.valid_code(now);
  if (!open) return std::nullopt;
  return CurrentCode{copy_of(open->code), open->expires - now};
}

base::Result<bool, StoreError> HostSecurity::forget(const PublicKey& key) {
  // The keyring has its own lock; the gate's is not taken here.
  return keyring_->forget(key);
}

void HostSecurity::on_event(Observer observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);  // the previous one is dropped under the lock
}

void HostSecurity::emit(PairingEvent event) {
  std::lock_guard lock(observer_mutex_);
  if (observer_) observer_(std::move(event));
}

}  // namespace host_core::pairing
