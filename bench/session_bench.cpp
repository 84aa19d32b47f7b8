// One session's cost per frame at 1920 x 1080 and 60 fps, with an encoder
// that turns each picture into a 40 KB frame.
//
// BM_PipelineAndSenderPerFrame runs the pipeline in simulated time (waits
// only move a manual clock), so what is measured is the loop and the video
// sender cutting each frame into sealed-size datagrams and sending them over
// UDP loopback: microseconds of CPU per frame.
//
// BM_SessionCaptureToSend runs a whole session in real time for two seconds
// over TCP control and UDP video on loopback, with a device that reads the
// video, and reports the session's CPU per frame (the device's own CPU taken
// out) and the capture-to-sent latency's median and 99th percentile.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host_core/session.hpp"
#include "host_core/test_pattern.hpp"
#include "host_core/testing/pipeline_fakes.hpp"
#include "transport/control.hpp"
#include "transport/sender.hpp"
#include "transport/tcp.hpp"
#include "transport/testing/manual_clock.hpp"
#include "transport/testing/video_receiver.hpp"
#include "transport/udp.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_core;
using transport::TransportError;
using transport::net::IpAddr;
using transport::net::SocketAddr;

// Both benchmarks offer one ready-made full-HD picture to a capturer, let an echo encoder turn it
// into frames, and send those over a real pair of loopback UDP sockets. The host end of the pair
// goes to the sender or the session, and the device end is owned by a VideoReceiver, which has to
// send a probe first so that the host knows where to send. CPU time is read from a thread or
// process clock before and after the measured call and divided by the frames encoded. The figures
// that matter are therefore the counters, not the time the benchmark library prints.
constexpr std::size_t kFrameBytes = 40 * 1024;
constexpr std::uint32_t kSessionId = 0x42;

// Only the difference between two reads of the same clock means anything. A thread clock counts
// the calling thread alone, so both reads must be made on the thread being measured.
double cpu_seconds(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The picture is rendered once, before any timing, so that drawing it costs the measured loop
// nothing. The pixels are copied because the pattern is gone when this returns.
std::shared_ptr<const base::Bytes> full_hd_picture() {
  test_pattern::TestPattern pattern(1920, 1080);
  auto pixels = pattern.advance();
  return std::make_shared<const base::Bytes>(pixels.begin(), pixels.end());
}

// The device's end of the video path: a UDP socket talking to the host's port.
class DeviceUdp final : public transport::datagram::DatagramChannel {
 public:
  DeviceUdp(transport::udp::UdpSocket socket, SocketAddr host) : socket_(std::move(socket)), host_(host) {}
  base::Result<void, TransportError> send(base::ByteSpan d) override {
    auto sent = socket_.send_to(d, host_);
    if (!sent.ok()) return base::Err{TransportError::io(std::move(sent).error())};
    return base::ok;
  }
  // Waits are raised to at least 1 ms: 0 becomes 1000 us and 5 ms stays as it is. The socket is
  // thus never given a zero timeout, which options such as SO_RCVTIMEO take to mean waiting
  // without limit.
  base::Result<std::optional<std::size_t>, TransportError> recv(base::MutableByteSpan buffer,
                                                                std::chrono::microseconds timeout) override {
    (void)socket_.set_read_timeout(std::max(timeout, std::chrono::microseconds(1000)));
    auto got = socket_.recv_from(buffer);
    // Any failed receive, a timeout included, is answered as a success without a datagram, so a
    // polling caller simply goes round again.
    if (!got.ok()) return std::optional<std::size_t>{};
    return std::optional<std::size_t>{got->first};
  }

 private:
  transport::udp::UdpSocket socket_;
  SocketAddr host_;
};

// Meets the session's need for a power assertion without touching the machine's sleep settings;
// acquiring succeeds at once and releasing has nothing to undo.
class AwakeAnyway final : public power::PowerAssertion {
 public:
  base::Result<void, std::string> acquire() override { return base::ok; }
  void release() override {}
};

// Each end has one owner and is moved out by the benchmark, after which the pointer left here is
// null.
struct UdpPath {
  std::unique_ptr<transport::udp::UdpChannel> host;
  std::unique_ptr<DeviceUdp> device;
};

UdpPath udp_path() {
  auto host =
      transport::udp::UdpChannel::bind_host(*SocketAddr::parse("127.0.0.1:0"), *IpAddr::parse("127.0.0.1")).value();
  // Port 0 lets the system pick a free port, so the real one is known only after the bind and must
  // be read before the device end can be aimed at it.
  const SocketAddr addr = host->local_addr().value();
  auto device =
      std::make_unique<DeviceUdp>(transport::udp::bind_with_buffers(*SocketAddr::parse("127.0.0.1:0")).value(), addr);
  return {std::move(host), std::move(device)};
}

// Each iteration simulates one second, about 60 frames. The receiver is not read while the
// pipeline runs, so its work stays out of the thread's CPU time.
void BM_PipelineAndSenderPerFrame(benchmark::State& state) {
  transport::testing::ManualClock manual;
  const auto clock = manual.clock();
  UdpPath path = udp_path();
  transport::testing::VideoReceiver device(std::move(path.device), kSessionId);
  transport::sender::SenderConfig config;
  config.rate = transport::congestion::RateConfig::for_stream(1000, 20000, 1920, 1080);
  transport::sender::VideoSender sender(std::move(path.host), kSessionId, clock, config);
  (void)device.send_probe(1, 1);  // the host learns the device's address
  // Waits in real time for the probe to arrive: at most 100 polls of 10 ms, about one second,
  // ending as soon as the sender has heard something.
  for (int i = 0; i < 100 && !sender.last_heard_us(); ++i) (void)sender.poll_feedback(10ms);

  testing::DisplayCapturer capturer(clock, testing::advancing(manual), 60'000, full_hd_picture());
  testing::EchoEncoder encoder(clock, testing::advancing(manual), kFrameBytes, 4ms);
  pipeline::PipelineConfig pc;
  std::uint64_t frames = 0;
  double cpu = 0;
  for (auto _ : state) {
    // The end is set on the manual clock, which the capturer and encoder push forward as they
    // wait. Starting at 3,000,000 us, the run is told to stop once the clock reaches 4,000,000.
    const std::uint64_t end_us = manual.now_us() + 1'000'000;
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto run = pipeline::run_pipeline(capturer, encoder, sender, clock, pc, [&] { return manual.now_us() >= end_us; });
    cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
    if (!run.outcome.ok()) state.SkipWithError(run.outcome.error().text().c_str());
    frames += run.report.frames_encoded;
  }
  state.counters["frames"] = static_cast<double>(frames);
  // Seconds become microseconds before the division: 0.12 s over 600 frames gives 200. Without
  // frames the counter is 0 instead of a division by zero.
  state.counters["cpu_us_per_frame"] = frames ? cpu * 1e6 / static_cast<double>(frames) : 0.0;
}
// The printed milliseconds are for a whole simulated second; the cost of one frame is in the
// counter.
BENCHMARK(BM_PipelineAndSenderPerFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SessionCaptureToSend(benchmark::State& state) {
  for (auto _ : state) {
    auto listener = transport::tcp::TcpListener::bind(*SocketAddr::parse("127.0.0.1:0")).value();
    // Connecting before accepting works on one thread because the system completes the connection
    // in the listener's backlog.
    auto dialled = transport::tcp::TcpStream::connect(listener.local_addr().value(), 2s).value();
    auto accepted = listener.accept(2s).value();
    auto host_control = transport::control::TcpControl::create(std::move(accepted->first)).value();
    auto device_control = transport::control::TcpControl::create(std::move(dialled)).value();
    UdpPath path = udp_path();

    const transport::clock::MonotonicClock clock;
    // Unlike the other benchmark, waits here really sleep, so the latencies are real time.
    testing::DisplayCapturer capturer(clock, testing::sleeping(), 60'000, full_hd_picture());
    testing::EchoEncoder encoder(clock, testing::sleeping(), kFrameBytes, 4ms);
    protocol::control::HelloAccept accept;
    accept.session_id = kSessionId;
    accept.video_port = 1;
    accept.stream_width = 1920;
    accept.stream_height = 1080;
    accept.frame_rate_millihertz = 60'000;
    // Shared by the session, the device thread and the stopper, hence atomic; setting it once ends
    // both the session and the device's loop.
    std::atomic<bool> stop{false};

    // The device: reads the video, and reports now and then as a device does.
    std::atomic<double> device_cpu{0};
    // The device end is moved into the thread, which then owns it. The lambda must be mutable so
    // that the channel can be moved on into the receiver.
    std::thread device_thread([&, channel = std::move(path.device)]() mutable {
      const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      transport::testing::VideoReceiver device(std::move(channel), kSessionId);
      (void)device.send_probe(1, 1);
      auto next_report = std::chrono::steady_clock::now() + 100ms;
      while (!stop.load()) {
        (void)device.poll(5ms);
        if (std::chrono::steady_clock::now() >= next_report) {
          (void)device.send_report(device.next_report(100'000));
          // Stepping from the planned time, not from now, keeps the reports 100 ms apart on
          // average even when a poll runs late.
          next_report += 100ms;
        }
        (void)device_control->recv(std::chrono::microseconds(0));
      }
      // Stored by the device thread itself, as its thread clock can be read this way only from
      // inside.
      device_cpu.store(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before);
    });
    std::thread stopper([&] {
      std::this_thread::sleep_for(2s);
      stop.store(true);
    });

    // The process clock covers every thread, including those the session may start, and so also
    // the device thread, whose share is subtracted below.
    const double before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const session::SessionReport report = session::run_session<testing::TestPicture>(
        host_control, std::move(path.host), accept, capturer, encoder, clock, session::SessionConfig{}, stop,
        std::make_shared<AwakeAnyway>(), {input::InputPolicy::create(input::InputMode::Off), nullptr, nullptr, {}},
        orientation::OrientationSwitch(accept.orientation, [](auto) { return std::nullopt; }), nullptr);
    stopper.join();
    // The device's CPU figure is final only after this join, so it must come before the
    // subtraction.
    device_thread.join();
    const double session_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - before - device_cpu.load();

    if (!report.pipeline || !report.pipeline->host_latency) {
      state.SkipWithError("the session sent nothing");
      // SkipWithError does not leave a range-based loop by itself; without the break the missing
      // report would be dereferenced below.
      break;
    }
    const auto& p = *report.pipeline;
    state.counters["frames"] = static_cast<double>(p.frames_encoded);
    state.counters["session_cpu_us_per_frame"] = session_cpu * 1e6 / static_cast<double>(p.frames_encoded);
    state.counters["capture_to_send_p50_us"] = static_cast<double>(p.host_latency->p50_us);
    state.counters["capture_to_send_p99_us"] = static_cast<double>(p.host_latency->p99_us);
    state.counters["send_p50_us"] = static_cast<double>(p.send_latency->p50_us);
    state.counters["send_p99_us"] = static_cast<double>(p.send_latency->p99_us);
  }
}
// One iteration is a whole two-second session, and a second one would overwrite the counters. Real
// time is used because this thread mostly waits.
BENCHMARK(BM_SessionCaptureToSend)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
