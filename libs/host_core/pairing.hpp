#pragma once
// The host's one shared security state: who this host is, the keyring of
// paired devices, the pairing gate (is a code open, how many tries it allows)
// and the single observer told of every pairing event.
//
// Shared between session threads (device authentication) and the control
// loop by a shared_ptr. Two locks: the gate lock and the observer lock. The
// gate lock is held only for reads and writes of the gate, never while
// emitting, calling the keyring or doing I/O. The observer runs with the
// observer lock held, so it must not call emit or on_event; it should only
// hand the event on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/pairing.hpp"
#include "transport/secure/store.hpp"

namespace host_core::pairing {

using transport::secure::keys::PublicKey;
using transport::secure::pairing::PairingCode;
using transport::secure::store::Keyring;
using transport::secure::store::PairedPeer;
using transport::secure::store::StoreError;

// The monotonic clock of the gate: the system's steady clock, injectable.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Now = std::function<Instant()>;

struct HostLabel {
  std::string name;
  std::uint64_t host_id = 0;
};

// The gate's rules, fixed when the security state is built.
struct GateSettings {
  Duration lifetime = std::chrono::seconds(300);  // a new code stays valid
  Duration lockout = std::chrono::seconds(60);    // no code opens by itself meanwhile
  bool auto_open = true;       // an unpaired device opens a new code by itself
  bool cable_pairing = true;   // a trusted cable link may pair without a code
  std::uint8_t attempts_per_code = 3;
  std::uint8_t max_failures = 9;  // after this, no code opens by itself
};

// The open code with what belongs to it. Its digits are wiped when it is
// replaced, erased or closed.
struct OpenCode {
  PairingCode code;
  Instant expires;
  std::uint64_t generation = 0;
  std::uint8_t attempts_left = 0;
};

// The pairing code and its rules. Used only under the gate lock (see
// HostSecurity::lock_gate). A closed gate holds no code; a code is valid while
// now is strictly before `expires`.
struct PairingGate {
  explicit PairingGate(GateSettings s) : settings(s) {}

  // Issues a new code valid for `lifetime`, replacing (and wiping) any held
  // code; gives a copy.
  PairingCode open_new(Instant now);

  // After a successful exchange on code `generation`: true when that code was
  // still the open, unexpired one (the gate is now closed and failures reset);
  // false when it was stale.
  bool commit(std::uint64_t generation, Instant now);

  // The open code when it is still valid at `now`; an expired one is erased
  // (closing the gate, with no event) and none is given.
  OpenCode* valid_code(Instant now);

  void close() { code.reset(); }

  // The rules the authentication step applies to a code exchange.
  struct Attempt {
    PairingCode code;
    std::uint64_t generation = 0;
  };
  // Takes one attempt on the open, valid code; none when the gate is closed
  // (an expired code is erased) or the code has no attempts left.
  std::optional<Attempt> take_attempt(Instant now);
  // Counts a failed exchange. The code is closed and the lockout starts when
  // the failures reach `max_failures`, the gate was closed meanwhile, or the
  // code has no attempts left. Gives the attempts left to report (0 then).
  std::uint8_t record_failure(Instant now);
  // Whether an unpaired device may open a code by itself now.
  bool may_open_by_itself(Instant now) const;

  const GateSettings settings;
  std::optional<Instant> locked_until;  // end of the lockout; none when none ran
  std::optional<OpenCode> code;         // none: the gate is closed
  std::uint64_t issued = 0;             // codes issued; the next generation is issued + 1
  std::uint8_t failures = 0;            // failed exchanges, saturating at 255
};

struct CodeShown {
  PairingCode code;
  std::optional<std::string> for_device;  // none when the host opened pairing
  Duration time_left{};
};
struct Closed {};
struct Paired {
  PairedPeer peer;
};
struct WrongCode {
  std::string device;
  std::uint8_t attempts_left = 0;  // 0 when the failure closed the gate
};
struct KeyChanged {
  std::string device;
  PublicKey previous_key;
  PublicKey new_key;
};

using PairingEvent = std::variant<CodeShown, Closed, Paired, WrongCode, KeyChanged>;
using Observer = std::function<void(PairingEvent)>;

struct CurrentCode {
  PairingCode code;
  Duration time_left{};
};

class HostSecurity {
 public:
  HostSecurity(HostLabel label, std::shared_ptr<Keyring> keyring, GateSettings settings,
               Now now = [] { return std::chrono::steady_clock::now(); });
  HostSecurity(const HostSecurity&) = delete;
  HostSecurity& operator=(const HostSecurity&) = delete;

  // The user asks to pair a new device: keeps a valid open code (with the
  // attempts it has left) or opens a new one; ends any lockout and forgets
  // earlier failures. Reports CodeShown.
  PairingCode open_pairing();
  // The user cancelled: closes the gate; reports Closed when a code was held.
  void close_pairing();
  // The open code with its time left; none when closed or expired (an
  // expired code is erased then, with no event).
  std::optional<CurrentCode> current_code();
  // Exactly Keyring::forget; reports no event.
  base::Result<bool, StoreError> forget(const PublicKey& key);

  // Installs the one observer, dropping the previous one.
  void on_event(Observer observer);
  // Hands the event to the observer on the calling thread, one at a time.
  void emit(PairingEvent event);

  // The gate under its lock, for the authentication step.
  class LockedGate {
   public:
    PairingGate* operator->() { return gate_; }
    PairingGate& operator*() { return *gate_; }

   private:
    friend class HostSecurity;
    LockedGate(std::mutex& m, PairingGate& gate) : lock_(m), gate_(&gate) {}
    std::unique_lock<std::mutex> lock_;
    PairingGate* gate_;
  };
  LockedGate lock_gate() { return LockedGate(gate_mutex_, gate_); }

  const HostLabel& label() const { return label_; }
  const std::shared_ptr<Keyring>& keyring() const { return keyring_; }
  const GateSettings& settings() const { return gate_.settings; }
  Instant now() const { return now_(); }

 private:
  const HostLabel label_;
  const std::shared_ptr<Keyring> keyring_;
  const Now now_;

  std::mutex gate_mutex_;
  PairingGate gate_;  // guarded by gate_mutex_

  std::mutex observer_mutex_;
  Observer observer_;  // guarded by observer_mutex_
};

}  // namespace host_core::pairing
