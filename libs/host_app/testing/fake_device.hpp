#pragma once
// A device on the local network, played for real over UDP on 127.0.0.1: it
// answers the host's search queries with its scripted announcements and each
// invitation with the answer scripted for the invited device id, and keeps
// what it received so tests can wait for it. One responder can stand for
// several devices, told apart by their ids.
//
// Its own thread receives; every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/device_discovery.hpp"
#include "transport/net.hpp"
#include "transport/testing/discovery_device.hpp"
#include "transport/udp.hpp"

namespace host_app::testing {

class FakeDevice {
 public:
  enum class Answer : std::uint8_t { Accept, Busy, Silent };

  // Bound to 127.0.0.1 on a port of the system's choosing; aborts the test
  // run when it cannot bind.
  FakeDevice();
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  transport::net::SocketAddr address() const { return address_; }

  // Each search query is answered with one datagram per announcement.
  void announce(std::vector<transport::device_discovery::DeviceAnnouncement> announcements);
  // How invitations for `device_id` are answered from now on; Accept until
  // told otherwise.
  void answer_invites(std::uint64_t device_id, Answer answer);

  std::vector<transport::device_discovery::Invite> invites() const;
  std::vector<transport::testing::DeviceQuery> queries() const;
  // Until at least `count` invitations (queries) have arrived; false when
  // `timeout` passed first.
  bool wait_for_invites(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_queries(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The device as the host's search lists it: the announcement from this
  // responder's address.
  transport::device_discovery::DiscoveredDevice seen(
      const transport::device_discovery::DeviceAnnouncement& announcement) const;

 private:
  void receive();

  transport::udp::UdpSocket socket_;
  transport::net::SocketAddr address_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<transport::device_discovery::DeviceAnnouncement> announcements_;  // guarded by mutex_
  std::map<std::uint64_t, Answer> answers_;                                     // guarded by mutex_
  std::vector<transport::device_discovery::Invite> invites_;                    // guarded by mutex_
  std::vector<transport::testing::DeviceQuery> queries_;                        // guarded by mutex_
  bool stop_ = false;                                                           // guarded by mutex_

  std::thread thread_;
};

}  // namespace host_app::testing
