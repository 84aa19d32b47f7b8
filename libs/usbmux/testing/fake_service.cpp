/*
 * Plays the service's side of the protocol for tests: it builds length-prefixed property-list
 * messages and serves scripted connections on a Unix socket. One thread accepts, and each
 * connection runs the handler on its own thread. They share the stopping flag, which the loops
 * that wait for input look at between polls of 50 ms, so that the destructor can join the threads
 * before it removes the socket's folder.
 */
#include "usbmux/testing/fake_service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/check.hpp"
#include "usbmux/codec.hpp"

namespace usbmux::testing {

// The message is four 32-bit words, namely length, version, message type and tag, followed by the
// XML. A dictionary that cannot be written is a mistake in the test itself and aborts.
base::Bytes reply_message(const plist::Dictionary& dict, std::uint32_t tag) {
  auto xml = plist::write(plist::Value(dict));
  SW_CHECK(xml.ok(), "a test reply must be writable");
  base::Bytes out;
  auto put = [&](std::uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 300, or 0x12C, goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The length counts the header as well as the body; read_request() subtracts it again.
  put(static_cast<std::uint32_t>(xml->size() + codec::kHeaderSize));
  put(codec::kVersion);
  put(codec::kPlistMessage);
  put(tag);
  auto body = base::as_bytes(*xml);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes result_message(std::uint64_t number, std::uint32_t tag) {
  plist::Dictionary d;
  d.set("MessageType", plist::Value("Result"));
  d.set("Number", plist::Value(plist::Integer::of_unsigned(number)));
  return reply_message(d, tag);
}

// The device id is written twice, at the top level and inside Properties. Without a product id the
// key is left out altogether, rather than sent as zero.
base::Bytes attached_message(std::uint32_t device_id, const std::string& serial,
                             std::optional<std::uint16_t> product_id, const std::string& connection) {
  plist::Dictionary props;
  props.set("ConnectionType", plist::Value(connection));
  props.set("DeviceID", plist::Value(plist::Integer::of_unsigned(device_id)));
  if (product_id) props.set("ProductID", plist::Value(plist::Integer::of_unsigned(*product_id)));
  props.set("SerialNumber", plist::Value(serial));
  plist::Dictionary d;
  d.set("DeviceID", plist::Value(plist::Integer::of_unsigned(device_id)));
  d.set("MessageType", plist::Value("Attached"));
  d.set("Properties", plist::Value(props));
  return reply_message(d);
}

base::Bytes detached_message(std::uint32_t device_id) {
  plist::Dictionary d;
  d.set("DeviceID", plist::Value(plist::Integer::of_unsigned(device_id)));
  d.set("MessageType", plist::Value("Detached"));
  return reply_message(d);
}

// Lets a script hand several messages to one send() call.
base::Bytes concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Polls before each recv, because a recv on a silent connection would block and never notice the
// stop. False means stopped, failed or ended; bytes already read by then stay in the buffer and do
// not count as a message.
bool FakeConnection::read_exact(base::MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (stopping()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd_.get(), out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<plist::Dictionary> FakeConnection::read_request() {
  base::Bytes header(codec::kHeaderSize);
  if (!read_exact(header)) return std::nullopt;
  auto length = codec::message_length(header);
  if (!length.ok()) return std::nullopt;
  base::Bytes body(*length - codec::kHeaderSize);
  if (!read_exact(body)) return std::nullopt;
  auto value = plist::read(base::as_chars(body));
  if (!value.ok() || value->get<plist::Dictionary>() == nullptr) return std::nullopt;
  // Returns a copy, since the parsed value ends with this call.
  return *value->get<plist::Dictionary>();
}

std::string FakeConnection::type_of(const plist::Dictionary& request) {
  const auto* v = request.find("MessageType");
  // A missing key and a MessageType that is not a string both give a null pointer, and so the
  // empty string.
  const auto* s = v ? v->get<std::string>() : nullptr;
  return s ? *s : std::string();
}

bool FakeConnection::send(base::ByteSpan bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a client that has hung up into an error; SIGPIPE would end the
    // whole test binary. A short send moves on to the remaining bytes.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads and drops whatever arrives, so that a client that keeps writing is not stalled by a full
// buffer and its end of stream is reached.
void FakeConnection::hold() {
  std::uint8_t sink[256];
  while (!stopping()) {
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Shuts down without closing: fd_ keeps the descriptor until the connection object is destroyed.
void FakeConnection::close() { ::shutdown(fd_.get(), SHUT_RDWR); }

FakeService::FakeService(Handler handler) : handler_(std::move(handler)) {
  std::string base = "/tmp";
  // The folder has to be short enough for a socket path. With at most 59 bytes here, the 19 of the
  // folder name and the 8 of the socket name make 86, below the 108 that Linux allows.
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && std::strlen(t) > 0 && std::strlen(t) < 60) base = t;
  std::string pattern = base + "/usbmux-fake-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  SW_CHECK(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
  folder_ = pattern;
  path_ = folder_ + "/usbmuxd";

  listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SW_CHECK(listener_.valid(), "cannot make a Unix socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  SW_CHECK(path_.size() < sizeof address.sun_path, "socket path too long");
  std::memcpy(address.sun_path, path_.data(), path_.size());
  SW_CHECK(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "cannot bind");
  SW_CHECK(::listen(listener_.get(), 16) == 0, "cannot listen");
  // Started last, when the socket already listens: a client can connect as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The flag goes up first, then the acceptor is joined so that no further
// connection threads appear, and only then are those collected and joined. The handlers use
// members of this object, so they must have ended before it goes.
FakeService::~FakeService() {
  stopping_.store(true);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  listener_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void FakeService::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listener_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    // A time-out and a failed poll both lead back to the check of the flag.
    if (ready <= 0) continue;
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    // Counted before the handler's thread exists, so a handler already finds its own connection in
    // the total.
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // The thread owns the descriptor, and the lambda is mutable so that it can move it on into the
    // connection. When the handler returns, the connection closes it unless the script has
    // released it. Finished threads stay in the list until the destructor joins them.
    connection_threads_.emplace_back([this, fd = std::move(fd)]() mutable {
      FakeConnection connection(std::move(fd), stopping_);
      handler_(connection);
    });
  }
}

}  // namespace usbmux::testing
