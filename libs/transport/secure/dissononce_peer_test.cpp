// Our responder and sealed control channel against an independent Noise
// implementation: Debian's python3-dissononce plays the device over loopback
// TCP.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/check.hpp"
#include "base/hex.hpp"
#include "transport/control.hpp"
#include "transport/secure/handshake.hpp"
#include "transport/secure/sealed_control.hpp"
#include "transport/tcp.hpp"
#include "transport/testing/device.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the script
// inherits the test's environment.
extern char** environ;

namespace transport::secure {
namespace {

using namespace std::chrono_literals;
namespace msg = protocol::control;

// The script's standard output and its exit status.
class PythonPeer {
 public:
  // A failed start is only recorded, so check spawned() before finish(), which waits on the
  // process id.
  PythonPeer(const std::string& script, std::uint16_t port) {
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the script; the copy made on its standard
    // output does not carry the flag.
    SW_CHECK(pipe2(fds, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // argv needs writable strings that live until posix_spawn returns, hence the named locals.
    std::string port_text = std::to_string(port);
    std::string python = SIDEWELL_PYTHON;
    char* argv[] = {python.data(), const_cast<char*>(script.c_str()), port_text.data(), nullptr};
    spawned_ = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, read() in finish() would not see the end of the output.
    close(fds[1]);
    out_ = fds[0];
  }
  // A failed ASSERT leaves the test with the script still running. Killing and then reaping it
  // leaves neither a stray process nor a zombie.
  ~PythonPeer() {
    if (out_ >= 0) close(out_);
    if (spawned_ && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool spawned() const { return spawned_; }

  // Everything it printed, once it ended; its exit status in `status`.
  std::string finish(int& status) {
    std::string text;
    char buf[4096];
    // Drains the pipe before waiting: a script blocked on a full pipe would not exit, and waitpid
    // would hang. An interrupted read is retried; another error ends the loop with the text so
    // far.
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a process id that the system may have given to another
    // process.
    waited_ = true;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool spawned_ = false;
  bool waited_ = false;
};

std::string hex(const keys::Key& key) { return base::to_hex(key.span()); }

TEST(DissononcePeer, AgreesOnHandshakeAndKeysAndReadsSealedMessagesBothWays) {
  // Port 0 lets the system pick a free port, which is read back below and passed to the script.
  auto listener = tcp::TcpListener::bind(*net::SocketAddr::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok()) << listener.error().text;
  auto local = listener->local_addr();
  ASSERT_TRUE(local.ok());

  PythonPeer peer(std::string(SIDEWELL_SOURCE_DIR) + "/libs/transport/secure/testdata/dissononce_device.py",
                  local->port);
  ASSERT_TRUE(peer.spawned());
  auto accepted = listener->accept(10000ms);
  ASSERT_TRUE(accepted.ok() && accepted->has_value()) << "the peer did not connect";
  auto inner = control::TcpControl::create(std::move((*accepted)->first));
  ASSERT_TRUE(inner.ok());

  keys::Identity host_id = keys::Identity::generate();
  auto host = testing::host_handshake(**inner, host_id);
  ASSERT_TRUE(host.ok()) << host.error();

  // Wraps the same control channel the handshake just ran on, so it can be built only once the
  // keys exist.
  sealed_control::SealedControl sealed(*inner, host->keys.control_send, host->keys.control_recv);
  auto hello = sealed.recv(5s);
  ASSERT_TRUE(hello.ok() && hello->has_value()) << (hello.ok() ? "timed out" : hello.error().text());
  auto* h = std::get_if<msg::Hello>(&**hello);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->display_width, 1920);
  EXPECT_EQ(h->display_height, 1080);
  EXPECT_EQ(h->refresh_millihertz, 60000u);
  // The script's messages are read in the order it sent them, Hello first.
  auto held = sealed.recv(5s);
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ(**held, msg::ControlMessage(msg::DeviceHeld{protocol::orientation::Orientation::Portrait}));

  ASSERT_TRUE(sealed.send(msg::Goodbye{msg::GoodbyeReason::Stopped}).ok());
  ASSERT_TRUE(sealed.send(msg::InputStatus{true}).ok());

  int status = 0;
  // Blocks without a timeout until the script closes its output and exits, so both sends come
  // before it.
  std::string out = peer.finish(status);
  // Checked before parsing, since a failed script may have printed something other than JSON.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer failed: " << out;
  auto json = nlohmann::json::parse(out);

  EXPECT_EQ(json["hash"], base::to_hex(host->hash));
  EXPECT_EQ(json["host_static"], host_id.public_key().to_hex());
  EXPECT_EQ(json["device_static"], host->peer.to_hex());
  // The script's c2h keys must equal the host's receiving keys and its h2c keys the sending ones,
  // so swapped directions would fail here.
  EXPECT_EQ(json["keys"]["control_c2h"], hex(host->keys.control_recv));
  EXPECT_EQ(json["keys"]["control_h2c"], hex(host->keys.control_send));
  EXPECT_EQ(json["keys"]["video_c2h"], hex(host->keys.video_recv));
  EXPECT_EQ(json["keys"]["video_h2c"], hex(host->keys.video_send));
  // The two messages as the script decrypted them, in sending order: Goodbye, then InputStatus.
  EXPECT_EQ(json["received"], nlohmann::json::array({"0401", "0501"}));
}

}  // namespace
}  // namespace transport::secure
