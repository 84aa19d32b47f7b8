#pragma once
// The desktop application over GTK: a GtkApplication "com.farrowgate.kivora"
// that keeps one instance per user (a later launch hands its command line
// to the running one and ends with 0), the window framework, the blocking
// pool, the dispatcher behind the page bridge, and the application's logic.
// The main thread is the stand-in platform's main thread: the event loop
// runs its main queue whenever work waits there, since virtual displays are
// made and dropped on it. SIGTERM, SIGINT and SIGHUP are exit requests
// without a code.
//
// Main thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "desktop/app.hpp"
#include "desktop/bridge.hpp"
#include "desktop/commands.hpp"
#include "desktop/gui/framework.hpp"
#include "desktop/gui/notifier.hpp"
#include "desktop/gui/page.hpp"
#include "desktop/pool.hpp"
#include "desktop/run.hpp"

namespace desktop::gui {

class Application;

struct Options {
  app::Wiring wiring;
  // The commands behind the bridge (none: the page's commands), given the
  // hooks the page's commands would get (`command_hooks` with the desktop's
  // notifications). Made once the application exists.
  std::function<std::unique_ptr<bridge::Dispatcher>(app::App& app, pool::Pool& pool, const commands::Hooks& hooks)>
      dispatcher;
  // What the page's commands reach beyond the application; each empty one
  // has its default (notifications: the session's notification server).
  commands::Hooks command_hooks;
  // The page's files (none: the bundled page).
  std::shared_ptr<const page::Files> page;
  // The process's command line, program path first, for the single-instance guard.
  std::vector<std::string> argv;
  // The computer's language tag for the web view (none: the web view's own choice).
  std::function<std::optional<std::string>()> computer_language;
  std::size_t pool_threads = 4;
  // Tests: called once the setup step ran, before the loop turns.
  std::function<void(Application&)> on_started;
};

class Application {
 public:
  Application(GeneratedContext context, app::Startup startup, Options options);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // The application's threads must be over (the engine's start included).
  ~Application();

  // Registers with the session bus and runs the event loop: the code it
  // ended with, or why the application could not be built.
  base::Result<int, std::string> run();

  app::App* app() const { return app_.get(); }
  Framework* framework() const { return framework_.get(); }
  pool::Pool* pool() const { return pool_.get(); }
  bool remote() const { return remote_; }

 private:
  static void on_startup(GApplication*, gpointer self);
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  static gboolean on_signal(gpointer self);
  static gboolean on_main_queue(gint fd, GIOCondition, gpointer);
  void start();

  const GeneratedContext context_;
  const app::Startup startup_;
  const Options options_;
  GtkApplication* application_ = nullptr;
  bool remote_ = false;
  std::vector<guint> sources_;

  std::unique_ptr<Framework> framework_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<pool::Pool> pool_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<bridge::Dispatcher> dispatcher_;
};

// The bundled page, the bridge script and the page's content security policy.
base::Result<GeneratedContext, std::string> build_context();

// How desktop::run builds and runs this application. The application it
// makes lives until the process ends: threads of the engine or of the
// usage sender may still be at work when the loop has ended.
Program program(int argc, char** argv, bool development, Options options);

}  // namespace desktop::gui
