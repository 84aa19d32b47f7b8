/*
 * Turns each session report into one Message and queues it for the control loop. The overrides
 * only build their message from the arguments, and all of them post through send(), which holds
 * the mutex just for the post.
 */
#include "host_app/message.hpp"

#include <utility>

namespace host_app::app {

void EventsToControl::send(Message message) {
  std::lock_guard lock(mutex_);
  (void)messages_.send(std::move(message));
}

void EventsToControl::starting(host_core::server::Peer peer, host_core::server::Origin origin,
                               observe::SessionHandle handle) {
  send(message::SessionStarting{std::move(handle), std::move(peer), origin});
}

void EventsToControl::streaming(const transport::secure::keys::PublicKey& key, std::uint64_t session,
                                session::StreamInfo stream) {
  send(message::SessionStreaming{key, session, stream});
}

void EventsToControl::live(const transport::secure::keys::PublicKey& key, std::uint64_t session,
                           session::LiveNumbers numbers) {
  send(message::SessionLive{numbers, key, session});
}

void EventsToControl::ended(const transport::secure::keys::PublicKey& key, std::uint64_t session,
                            bool said_goodbye, std::optional<std::string> detail) {
  // The braces fill the struct in its own field order, not the parameters' order: `detail` comes
  // first here and `said_goodbye` last. Reordering the struct's fields means changing this line
  // too.
  send(message::SessionEnded{std::move(detail), key, session, said_goodbye});
}

void EventsToControl::setup_failed(const transport::secure::keys::PublicKey& key, std::string reason) {
  send(message::SessionSetupFailed{std::move(reason), key});
}

}  // namespace host_app::app
