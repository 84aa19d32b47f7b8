/*
 * Plays a discovery responder on a loopback UDP socket. The constructor binds the socket and
 * starts a thread that loops over short reads, decodes each datagram as an invitation or a device
 * query, records it and sends back the scripted replies. Test threads change the script and read
 * the records through the public methods, sharing them with the receiver under one mutex. Waiters
 * sleep on a condition variable that is signalled after each recorded datagram. The destructor
 * sets a stop flag and joins the thread.
 */
#include "host_app/testing/fake_device.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace host_app::testing {

using transport::device_discovery::DeviceAnnouncement;
using transport::device_discovery::DiscoveredDevice;
using transport::device_discovery::Invite;
using transport::net::IpAddr;
using transport::net::SocketAddr;
using transport::udp::UdpSocket;

namespace {

// Upper bound on one blocking read, and so roughly how long the destructor waits for an idle
// receiver to see stop_.
constexpr std::chrono::milliseconds kNap{20};

UdpSocket bind_loopback() {
  auto socket = UdpSocket::bind(SocketAddr{IpAddr::v4(127, 0, 0, 1), 0});
  if (!socket) {
    std::fprintf(stderr, "FakeDevice: cannot bind: %s\n", socket.error().text.c_str());
    std::abort();
  }
  return std::move(socket).value();
}

}  // namespace

FakeDevice::FakeDevice() : socket_(bind_loopback()) {
  auto local = socket_.local_addr();
  if (!local || !socket_.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(kNap))) std::abort();
  address_ = *local;
  // Started last: the thread uses the socket, the mutex and the containers at once, and the read
  // timeout must be in place or the loop could block for good and never see stop_.
  thread_ = std::thread([this] { receive(); });
}

FakeDevice::~FakeDevice() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The lock is released before joining, since the receiver needs it to read stop_; joining while
  // holding it would deadlock.
  thread_.join();
}

void FakeDevice::announce(std::vector<DeviceAnnouncement> announcements) {
  std::lock_guard lock(mutex_);
  announcements_ = std::move(announcements);
}

void FakeDevice::answer_invites(std::uint64_t device_id, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[device_id] = answer;
}

std::vector<Invite> FakeDevice::invites() const {
  std::lock_guard lock(mutex_);
  return invites_;
}

std::vector<transport::testing::DeviceQuery> FakeDevice::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

bool FakeDevice::wait_for_invites(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from construction, since nothing removes recorded invitations: after two have been
  // seen, waiting for one more means passing 3.
  return arrived_.wait_for(lock, timeout, [&] { return invites_.size() >= count; });
}

bool FakeDevice::wait_for_queries(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return queries_.size() >= count; });
}

DiscoveredDevice FakeDevice::seen(const DeviceAnnouncement& announcement) const {
  DiscoveredDevice device;
  static_cast<DeviceAnnouncement&>(device) = announcement;
  device.address = address_.ip;
  return device;
}

void FakeDevice::receive() {
  std::array<std::uint8_t, 1500> buffer{};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    auto got = socket_.recv_from(buffer);
    if (!got) continue;  // the nap passed
    const base::ByteSpan datagram = base::ByteSpan(buffer).first(got->first);
    const SocketAddr from = got->second;

    // Replies are built under the lock but sent after it is released, so a send does not hold up
    // test threads.
    std::vector<base::Bytes> replies;
    if (auto invite = transport::testing::decode_invite(datagram)) {
      std::lock_guard lock(mutex_);
      const auto found = answers_.find(invite->device_id);
      const Answer answer = found == answers_.end() ? Answer::Accept : found->second;
      if (answer != Answer::Silent) {
        replies.push_back(transport::testing::encode_invite_answer(invite->device_id, invite->invite_number,
                                                                   answer == Answer::Busy ? 2 : 1));
      }
      // Moved only now, because the answer above still reads the id and number. A silent device's
      // invitation is recorded too.
      invites_.push_back(std::move(*invite));
    } else if (auto query = transport::testing::decode_device_query(datagram)) {
      std::lock_guard lock(mutex_);
      for (const auto& announcement : announcements_) {
        replies.push_back(transport::testing::encode_device_reply(announcement));
      }
      queries_.push_back(std::move(*query));
    } else {
      continue;
    }
    // Signalled before the replies go out, so a woken waiter knows the datagram was recorded, not
    // that its answer has been sent.
    arrived_.notify_all();
    for (const auto& reply : replies) (void)socket_.send_to(reply, from);
  }
}

}  // namespace host_app::testing
