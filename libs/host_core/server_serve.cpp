// From a secured link to the session host's serve_client.

#include <fmt/format.h>

#include <thread>

#include "host_core/handshake.hpp"
#include "host_core/server.hpp"

namespace host_core::server {

namespace {

using protocol::control::RejectReason;

constexpr std::uint16_t kHostVersion = 6;

// The Hello's panel in the session's orientation.
Panel arrange_panel(const protocol::control::Hello& hello, const std::optional<orientation::OrientationChoice>& choice) {
  Panel panel{hello.refresh_millihertz, hello.physical_size, hello.display_width, hello.display_height};
  const auto long_side = std::max(hello.display_width, hello.display_height);
  const auto short_side = std::min(hello.display_width, hello.display_height);
  const bool portrait = choice && choice->orientation == orientation::Orientation::Portrait;
  panel.display_width = portrait ? short_side : long_side;
  panel.display_height = portrait ? long_side : short_side;
  if (panel.display_width != hello.display_width && panel.physical_size) {
    std::swap(panel.physical_size->width, panel.physical_size->height);
  }
  return panel;
}

SessionError refuse(const ClientLink& link, RejectReason reason, const Panel& panel) {
  (void)link.control->send(protocol::control::Reject{kHostVersion, reason});
  return SessionError::message(fmt::format("{} refused ({}) for its {}x{} panel", link.peer.text(),
                                           protocol::control::to_string(reason), panel.display_width,
                                           panel.display_height));
}

}  // namespace

void reject_after_hello(transport::control::ControlChannel& control, Duration timeout) {
  (void)control.recv(timeout);
  (void)control.send(protocol::control::Reject{kHostVersion, RejectReason::Busy});
}

base::Result<Handover::Secured, Server::Unsecured> Server::open_and_secure(
    Incoming incoming, PendingLinks* pending, const std::function<bool(const CloseLink&)>& opened) const {
  const Peer peer = incoming.peer;
  auto raw = open_link(std::move(incoming));
  if (!raw.ok()) return base::Err{Unsecured{raw.error().text()}};
  auto close_link = raw.value().close_link;
  if (opened && !opened(close_link)) {
    close_link();
    return base::Err{Unsecured{fmt::format("{} gave way to a known device before it was authenticated", peer.text())}};
  }
  if (pending) pending->add(close_link);
  auto link = secure(std::move(raw).value());
  if (!link.ok()) {
    close_link();
    if (pending) pending->remove(close_link);
    const auto& [who, error] = link.error();
    return base::Err{Unsecured{fmt::format("{} not let in: {}", who.text(), error.text())}};
  }
  return Handover::Secured{std::move(link).value(), std::move(close_link)};
}

SessionResult<void> Server::serve_link(ClientLink link, CloseLink close_link, const Shared& form,
                                       ConcurrentHost& host, const Log& log) const {
  auto result = serve_link_in(std::move(link), close_link, form, host, log);
  close_link();
  if (form.pending) form.pending->remove(close_link);
  return result;
}

SessionResult<void> Server::serve_link(ClientLink link, CloseLink close_link, const Single& form,
                                       ConcurrentHost& host, const Log& log) const {
  auto result = serve_link_in(std::move(link), close_link, form, host, log);
  close_link();
  if (form.pending) form.pending->remove(close_link);
  return result;
}

SessionResult<void> Server::serve_link_in(ClientLink link, const CloseLink& close_link, const Form& form,
                                          ConcurrentHost& host, const Log& log) const {
  const auto* shared = std::get_if<Shared>(&form);
  const auto* single = std::get_if<Single>(&form);
  const PairedPeer device = link.device;  // `link` moves into the greeted client
  log(fmt::format("session: {} is {} ({}){}", link.peer.text(), device.name, device.key.fingerprint(),
                  link.newly_paired ? ", paired now" : ""));
  if (single) {
    auto lock = lock_running(single->state->running);
    single->state->running.key = device.key;
  }

  auto hello = handshake::receive_hello(*link.control, config_.handshake_timeout);
  if (!hello.ok()) {
    return base::Err{
        SessionError::message(fmt::format("handshake with {}: {}", link.peer.text(), hello.error().text()))};
  }
  const auto choice = orientation_->for_session(device);
  const auto panel = arrange_panel(hello.value(), choice);

  if (shared) {
    switch (shared->sessions->take_over(device.key, shared->slot, host.max_sessions())) {
      case TakeOver::Stopping:
        return base::Err{SessionError::message(fmt::format("{} connected while the host stops", device.name))};
      case TakeOver::Full:
        return base::Err{refuse(link, RejectReason::Busy, panel)};
      case TakeOver::Registered:
        break;
    }
  }

  StopFlag own_flag{false};  // the single form's choose_source flag: nothing sets it
  if (shared) link.superseded = std::shared_ptr<const std::atomic<bool>>(shared->slot, &shared->slot->superseded);
  const StopFlag& choose_flag = shared ? shared->slot->stop : own_flag;
  auto chosen = host.choose_source(panel, link, choose_flag);
  if (!chosen.ok()) return base::Err{std::move(chosen).error()};
  if (const auto* r = std::get_if<SourceChoice::Refuse>(&chosen.value().v)) {
    return base::Err{refuse(link, r->reason, panel)};
  }
  auto source = std::get<SourceChoice::Capture>(std::move(chosen).value().v).source;

  orientation::OrientationChoice start =
      choice ? *choice
             : orientation::OrientationChoice{source.width < source.height ? orientation::Orientation::Portrait
                                                                           : orientation::Orientation::Landscape,
                                              false};
  log(fmt::format("session: {} in {}{}", device.name,
                  start.orientation == orientation::Orientation::Portrait ? "portrait" : "landscape",
                  start.follow_rotation ? ", following its rotation" : ""));
  orientation::OrientationSwitch orientation_switch(
      start, [device, policy = orientation_](orientation::Orientation held) { return policy->guest_rotated(device, held); });
  orientation_->session_started(device);
  auto stream_choice = streams_->for_session(device);

  GreetedClient client{std::move(link), std::move(source), std::move(orientation_switch), std::move(hello).value(),
                       stream_choice};
  if (shared && shared->slot->stop.load()) {
    if (!shared->slot->superseded.load()) {
      return base::Err{SessionError::message(fmt::format("{} connected while the host stops", device.name))};
    }
    return base::Err{SessionError::message(
        fmt::format("{}'s earlier connection gave way to a newer one before its session started", device.name))};
  }
  const StopFlag& serve_flag = shared ? shared->slot->stop : single->state->session_stop;
  // From here the session host watches the stop flag and ends the session
  // itself (with its Goodbye); the link is no longer shut from outside.
  if (auto* pending = shared ? shared->pending : single->pending) pending->remove(close_link);
  return host.serve_client(std::move(client), serve_flag);
}

}  // namespace host_core::server
