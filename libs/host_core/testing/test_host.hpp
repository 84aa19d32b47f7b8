#pragma once
// A session host that serves the test pattern: the server's ConcurrentHost
// and SessionHost over the pieces of platform.hpp. For each greeted device it
// answers the Hello, warms the sender up, runs the session with the pattern
// capturer and the pass-through encoder, applies input through the logging
// sink, forwards the test pointer when the device shows the host's pointer
// (else draws it into the frames) and writes the session report.
//
// Shared by every serving thread; its own state is read-only after
// construction, each session's state lives on the session's thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "host_core/input.hpp"
#include "host_core/server.hpp"
#include "host_core/session.hpp"
#include "host_core/testing/platform.hpp"
#include "protocol/protocol.hpp"
#include "transport/clock.hpp"

namespace host_core::testing {

struct TestHostConfig {
  // Devices that may stream at the same time.
  std::size_t places = 1;
  // Where "host-{session id}.json" goes; made when needed.
  std::filesystem::path metrics_dir;
  // The highest frame rate offered, in hertz.
  std::uint32_t refresh_limit_hz = 60;
  // None: each access unit's size follows the target bitrate.
  std::optional<std::size_t> frame_bytes;
  bool device_load = true;
  // Its capture time-out, recoveries and encoder-load flag are the host's own.
  session::SessionConfig session;
  // Input mode On applies input through the logging sink.
  std::shared_ptr<input::InputPolicy> input_policy = input::InputPolicy::create(input::InputMode::On);
  transport::clock::MonotonicClock clock;
  base::LogSink log = base::discard_log();
};

class TestHost final : public server::ConcurrentHost, public server::SessionHost {
 public:
  explicit TestHost(TestHostConfig config);

  std::size_t max_sessions() override { return config_.places; }
  // The test pattern, sized for the oriented panel.
  server::SessionResult<server::SourceChoice> choose_source(const server::Panel& panel,
                                                            const server::ClientLink& link,
                                                            const server::StopFlag& stop) override;
  server::SessionResult<void> serve_client(server::GreetedClient client, const server::StopFlag& stop) override;

  // The pass-through encoder's access units are labelled H.264.
  std::vector<protocol::Codec> encoders() override { return {protocol::Codec::H264}; }

 private:
  const TestHostConfig config_;
  const std::shared_ptr<NoSleepAssertion> power_ = std::make_shared<NoSleepAssertion>();
};

}  // namespace host_core::testing
