#pragma once
// The application service as the desktop's engine: each operation handed on
// unchanged, the service's events turned into the desktop's. The program
// decides how the service starts (on macOS, through the platform layer).

#include <functional>

#include "base/result.hpp"
#include "desktop/engine.hpp"
#include "host_app/service.hpp"

namespace desktop::service_engine {

// Starts the service with `handler` as its event handler; blocks for the
// whole start.
using StartService = std::function<base::Result<host_app::service::AppService, host_app::service::StartError>(
    host_app::service::EventHandler handler)>;

// The engine starter over `start`: the service's events reach the sink on
// the service's own thread, a failed start gives the service's text.
engine::Starter starter(StartService start);

}  // namespace desktop::service_engine
