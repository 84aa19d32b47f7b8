#include "desktop/service_engine.hpp"

#include <optional>
#include <utility>

namespace desktop::service_engine {
namespace {

using host_app::service::AppService;

class ServiceEngine final : public engine::Engine {
 public:
  explicit ServiceEngine(AppService service) : service_(std::move(service)) {}

  bool connect(const std::string& id) override { return service().connect(id); }
  void disconnect() override { service().disconnect(); }
  bool disconnect_device(const std::string& key) override { return service().disconnect_device(key); }
  void refresh() override { service().refresh(); }
  std::optional<host_app::devices::CableTarget> cable_target(const std::string& id) override {
    return service().cable_target(id);
  }
  void allow_input(bool allow) override { service().allow_input(allow); }
  void pair_new_device() override { service().pair_new_device(); }
  void cancel_pairing() override { service().cancel_pairing(); }
  bool forget(const std::string& key) override { return service().forget(key); }
  bool choose_orientation(const std::string& device, const std::string& orientation, bool remember) override {
    return service().choose_orientation(device, orientation, remember);
  }
  bool set_device_orientation(const std::string& key, const std::string& orientation) override {
    return service().set_device_orientation(key, orientation);
  }
  bool turn_device(const std::string& key, const std::string& orientation) override {
    return service().turn_device(key, orientation);
  }
  bool set_follow_rotation(const std::string& key, bool follow) override {
    return service().set_follow_rotation(key, follow);
  }
  bool set_nickname(const std::string& key, const std::string& nickname) override {
    return service().set_nickname(key, nickname);
  }
  bool set_favorite(const std::string& key, bool favorite) override { return service().set_favorite(key, favorite); }
  bool set_device_video(const std::string& key, const std::string& video) override {
    return service().set_device_video(key, video);
  }
  bool set_device_frame_rate(const std::string& key, const std::string& rate) override {
    return service().set_device_frame_rate(key, rate);
  }
  void log_line(std::string_view line) override { service().log_line(line); }
  // Once; afterwards the service is gone and nothing may call in again
  // (the slot hands the engine out of itself before quitting it).
  void quit() override {
    if (service_) std::move(*service_).quit();
    service_.reset();
  }

 private:
  const AppService& service() const { return *service_; }

  std::optional<AppService> service_;
};

engine::EngineEvent desktop_event(host_app::service::EngineEvent event) {
  if (auto* state = std::get_if<host_app::service::StateEvent>(&event)) {
    return engine::StateEvent{std::move(state->state)};
  }
  return engine::NotificationEvent{std::move(std::get<host_app::service::NotificationEvent>(event).notification)};
}

}  // namespace

engine::Starter starter(StartService start) {
  return [start = std::move(start)](engine::EventSink sink) -> base::Result<std::unique_ptr<engine::Engine>, engine::StartError> {
    auto started = start([sink = std::move(sink)](host_app::service::EngineEvent event) {
      sink(desktop_event(std::move(event)));
    });
    if (!started.ok()) return base::Err{engine::StartError{started.error().text()}};
    return std::unique_ptr<engine::Engine>(std::make_unique<ServiceEngine>(std::move(started).value()));
  };
}

}  // namespace desktop::service_engine
