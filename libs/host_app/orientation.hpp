#pragma once
// Which way each paired device is shown: the user's remembered choice per
// device (landscape, portrait or "ask", and whether to follow the device's
// rotation), the orientation of the connection in progress, and the one open
// question to the user.
//
// One mutex guards the whole book. The server's session threads reach it
// through AppOrientation, the control loop and the engine runner through
// lock(); each holder keeps it for one operation and takes no other lock
// meanwhile.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_core/orientation.hpp"
#include "protocol/orientation.hpp"
#include "transport/secure/keys.hpp"
#include "transport/secure/store.hpp"

namespace host_app::orientation {

using protocol::orientation::Orientation;
using protocol::orientation::OrientationChoice;
using transport::secure::keys::PublicKey;

// "landscape", "portrait".
std::string_view orientation_word(Orientation orientation);
// A remembered setting's word: the orientation's, or "ask" for none.
std::string_view setting_word(std::optional<Orientation> orientation);

// One device's remembered choice; the default (ask, not following) is never
// kept.
struct DeviceOrientation {
  bool follow_rotation = false;
  std::optional<Orientation> orientation;  // none: ask

  bool is_default() const { return *this == DeviceOrientation{}; }
  friend bool operator==(const DeviceOrientation&, const DeviceOrientation&) = default;
};

using OrientationMap = std::map<std::string, DeviceOrientation, std::less<>>;

// The question waiting for the user.
struct OrientationPrompt {
  std::string id;      // the device's key, 64 lower-case hex digits
  std::string device;  // the name to show

  friend bool operator==(const OrientationPrompt&, const OrientationPrompt&) = default;
};

// What the window shows and a running session is switched to.
struct EffectiveOrientation {
  std::optional<Orientation> orientation;
  bool follow_rotation = false;

  friend bool operator==(const EffectiveOrientation&, const EffectiveOrientation&) = default;
};

class OrientationBook {
 public:
  // The settings' choices; default ones are dropped.
  explicit OrientationBook(OrientationMap remembered = {});

  // While mirroring the main display no orientation applies; starting it
  // drops the question.
  void set_mirror(bool mirror);
  DeviceOrientation settings(const PublicKey& key) const;
  EffectiveOrientation effective(const PublicKey& key) const;

  // The orientation a session starts in. A device set to "ask" that does not
  // follow rotation and has nothing current opens the question and starts
  // in landscape.
  std::optional<OrientationChoice> for_session(const transport::secure::store::PairedPeer& device);
  // The device reports how it is held: a device that follows rotation
  // switches to it; none otherwise.
  std::optional<OrientationChoice> guest_rotated(const PublicKey& key, Orientation held);

  // Each gives whether the remembered setting changed.
  bool answer(const PublicKey& key, Orientation orientation, bool remember);
  bool turn(const PublicKey& key, Orientation orientation);
  bool set_remembered(const PublicKey& key, std::optional<Orientation> orientation);
  bool set_follow_rotation(const PublicKey& key, bool on);
  // Whether an entry was removed.
  bool forget(const PublicKey& key);
  // The connection of `key` (of every device when none) is over.
  void connection_ended(const std::optional<PublicKey>& key);

  const std::optional<OrientationPrompt>& prompt() const { return prompt_; }
  const OrientationMap& remembered() const { return remembered_; }
  bool mirror() const { return mirror_; }

 private:
  struct Current {
    PublicKey key;
    Orientation orientation;
  };

  std::optional<Orientation> current_of(const PublicKey& key) const;
  void close_prompt_about(const std::string& id);
  void store(std::string id, DeviceOrientation setting);

  std::optional<OrientationPrompt> prompt_;
  OrientationMap remembered_;  // never holds a default entry
  bool mirror_ = false;
  std::optional<Current> current_;
};

// The control loop's view of which device's session came last.
struct ConnectionWatch {
  bool active = false;  // a connection attempt or session is in progress
  std::optional<PublicKey> last_key;

  // Records the new session's device; gives the previous one when it was
  // another device, whose connection is then over.
  std::optional<PublicKey> session_started(const PublicKey& key);
};

class SharedBook;

// The book, locked for as long as this value lives.
class LockedBook {
 public:
  OrientationBook* operator->() const { return book_; }
  OrientationBook& operator*() const { return *book_; }

 private:
  friend LockedBook lock(SharedBook& shared);
  LockedBook(std::unique_lock<std::mutex> lock, OrientationBook& book) : lock_(std::move(lock)), book_(&book) {}

  std::unique_lock<std::mutex> lock_;
  OrientationBook* book_;
};

// The book with its one mutex; reached only through lock().
class SharedBook {
 public:
  explicit SharedBook(OrientationBook book) : book_(std::move(book)) {}

 private:
  friend LockedBook lock(SharedBook& shared);

  std::mutex mutex_;
  OrientationBook book_;  // guarded by mutex_
};

LockedBook lock(SharedBook& shared);

// The book as the server's orientation policy; each call holds the book's
// lock throughout.
class AppOrientation final : public host_core::orientation::OrientationPolicy {
 public:
  explicit AppOrientation(std::shared_ptr<SharedBook> book) : book_(std::move(book)) {}

  std::optional<OrientationChoice> for_session(const transport::secure::store::PairedPeer& device) override;
  std::optional<OrientationChoice> guest_rotated(const transport::secure::store::PairedPeer& device,
                                                 Orientation held) override;

 private:
  std::shared_ptr<SharedBook> book_;
};

}  // namespace host_app::orientation
