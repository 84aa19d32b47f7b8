/*
 * Owns the state that publishing needs and hands it over by name on each publish call. Updates
 * come back through the sink, which appends them to a list that snapshots() filters. The clocks
 * and the sink capture this object's address, so it has to stay where it was built.
 */
#include "host_app/testing/publish_loop.hpp"

#include <cstdlib>

#include "host_app/testing/files.hpp"

namespace host_app::testing {

PublishLoop::PublishLoop()
    : session(session::SessionTimeouts{},
              session::Clocks{[this] { return monotonic; },
                              [] { return session::WallTime(std::chrono::seconds(kWallSeconds)); }}),
      sink([this](app::Update update) { updates.push_back(std::move(update)); }) {
  // The gate reads gate_now on each call, so a test moves its time by assigning the field.
  security = memory_security(host_core::pairing::HostLabel{"Studio Mac", 1}, [this] { return gate_now; });
  last_snapshot.host_name = "Studio Mac";
}

void PublishLoop::publish() {
  app::publish(app::PublishParts{
      .pairing = pairing,
      .session = session,
      .connection_watch = connection_watch,
      .last_snapshot = last_snapshot,
      .orientation = book,
      .profiles = profiles,
      .security = *security,
      .devices = devices,
      .device_key = device_key,
      .others = others,
      .engine = engine,
      .encoders = encoders,
      .network = network,
      .input_allowed = input_allowed,
      .max_devices = max_devices,
      .sink = sink,
  });
}

void PublishLoop::pair(const transport::secure::keys::PublicKey& key, std::string name, std::uint64_t paired_at) {
  // Device ids are counted up before use, so the first paired device gets 1 and the second 2.
  if (!security->keyring()->remember({std::move(name), key, ++device_ids_, paired_at}).ok()) std::abort();
}

std::vector<app::Snapshot> PublishLoop::snapshots() const {
  std::vector<app::Snapshot> out;
  for (const auto& update : updates) {
    if (const auto* snapshot = std::get_if<app::Snapshot>(&update)) out.push_back(*snapshot);
  }
  return out;
}

}  // namespace host_app::testing
