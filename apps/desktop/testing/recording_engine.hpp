#pragma once
// An engine for the desktop's tests: it records every call as a line,
// answers booleans as told, can hold `cable_target` until told (to show what
// waits behind it), and reports its quit. Any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/engine.hpp"

namespace desktop::testing {

class RecordingEngine final : public engine::Engine {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "connect connect:net:…", "log app: …", "quit"
    std::vector<std::string> log;    // the lines given to log_line
    bool answer = true;
    // While set, cable_target waits (up to 5 s) until a log line arrives.
    bool cable_waits_for_log = false;
    bool quit = false;

    // Waits until `done` holds (checked under the lock); false after `timeout`.
    bool wait(const std::function<bool()>& done,
              std::chrono::steady_clock::duration timeout = std::chrono::seconds(20));
    std::vector<std::string> calls_copy();
  };

  explicit RecordingEngine(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  bool connect(const std::string& id) override { return note("connect " + id); }
  void disconnect() override { note("disconnect"); }
  bool disconnect_device(const std::string& key) override { return note("disconnect_device " + key); }
  void refresh() override { note("refresh"); }
  std::optional<host_app::devices::CableTarget> cable_target(const std::string& id) override;
  void allow_input(bool allow) override { note(std::string("allow_input ") + (allow ? "true" : "false")); }
  void pair_new_device() override { note("pair_new_device"); }
  void cancel_pairing() override { note("cancel_pairing"); }
  bool forget(const std::string& key) override { return note("forget " + key); }
  bool choose_orientation(const std::string& device, const std::string& orientation, bool remember) override {
    return note("choose_orientation " + device + " " + orientation + (remember ? " remember" : ""));
  }
  bool set_device_orientation(const std::string& key, const std::string& orientation) override {
    return note("set_device_orientation " + key + " " + orientation);
  }
  bool turn_device(const std::string& key, const std::string& orientation) override {
    return note("turn_device " + key + " " + orientation);
  }
  bool set_follow_rotation(const std::string& key, bool follow) override {
    return note("set_follow_rotation " + key + (follow ? " true" : " false"));
  }
  bool set_nickname(const std::string& key, const std::string& nickname) override {
    return note("set_nickname " + key + " " + nickname);
  }
  bool set_favorite(const std::string& key, bool favorite) override {
    return note("set_favorite " + key + (favorite ? " true" : " false"));
  }
  bool set_device_video(const std::string& key, const std::string& video) override {
    return note("set_device_video " + key + " " + video);
  }
  bool set_device_frame_rate(const std::string& key, const std::string& rate) override {
    return note("set_device_frame_rate " + key + " " + rate);
  }
  void log_line(std::string_view line) override;
  void quit() override;

 private:
  bool note(std::string call);
  std::shared_ptr<Shared> s_;
};

}  // namespace desktop::testing
