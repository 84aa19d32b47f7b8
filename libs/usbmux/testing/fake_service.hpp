#pragma once
// A scripted stand-in for the usbmux service on a Unix socket in a fresh
// temporary folder, for tests of the watcher.
//
// Each accepted connection runs the test's handler on a thread of its own;
// the handler reads requests and writes whatever bytes its script says. The
// destructor stops every connection (handlers see `stopping()` and their reads
// end within 50 ms), joins the threads and removes the folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "usbmux/plist.hpp"

namespace usbmux::testing {

// One service message around a reply dictionary.
base::Bytes reply_message(const plist::Dictionary& dict, std::uint32_t tag = 0);
base::Bytes result_message(std::uint64_t number, std::uint32_t tag = 0);
base::Bytes attached_message(std::uint32_t device_id, const std::string& serial,
                             std::optional<std::uint16_t> product_id, const std::string& connection = "USB");
base::Bytes detached_message(std::uint32_t device_id);
base::Bytes concat(std::initializer_list<base::Bytes> parts);

class FakeConnection {
 public:
  FakeConnection(base::UniqueFd fd, const std::atomic<bool>& stopping) : fd_(std::move(fd)), stopping_(stopping) {}

  // The next request's dictionary; none at end of stream, on an error, on a
  // message that is not a property-list dictionary, or once stopping.
  std::optional<plist::Dictionary> read_request();
  // The request's MessageType, or "" when it has none.
  static std::string type_of(const plist::Dictionary& request);
  // Writes every byte in one send call where the socket takes it.
  bool send(base::ByteSpan bytes);
  // Blocks until the peer closes or the service stops.
  void hold();
  // Shuts the connection down; the peer sees end of stream.
  void close();
  // Gives the socket away, as the service does once a Connect succeeded: the
  // caller now speaks to the host as the device's app. The connection is
  // left without one.
  base::UniqueFd release() { return std::move(fd_); }
  bool stopping() const { return stopping_.load(); }

 private:
  // Reads exactly out.size() bytes.
  bool read_exact(base::MutableByteSpan out);

  base::UniqueFd fd_;
  const std::atomic<bool>& stopping_;
};

class FakeService {
 public:
  using Handler = std::function<void(FakeConnection&)>;

  // Binds "<temp folder>/usbmuxd" and starts accepting; aborts the test
  // binary when the socket cannot be made (a broken test machine).
  explicit FakeService(Handler handler);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& path() const { return path_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();

  Handler handler_;
  std::string folder_;
  std::string path_;
  base::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::thread> connection_threads_;
  std::thread acceptor_;
};

}  // namespace usbmux::testing
