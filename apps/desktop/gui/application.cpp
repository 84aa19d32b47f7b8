#include "desktop/gui/application.hpp"

#include <glib-unix.h>

#include <csignal>

#include "base/utf8.hpp"
#include "desktop/platform/mac.hpp"
#include "macsim/control.hpp"

namespace desktop::gui {
namespace {

// What the generated context carries for this framework.
struct Bundle {
  std::shared_ptr<const page::Files> page;
  std::string bridge_script;
};

std::vector<char*> c_argv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<GeneratedContext, std::string> build_context() {
  GeneratedContext context;
  context.content_security_policy =
      std::string(base::utf8::trim_white_space(page::bundle_text("content-security-policy.txt")));
  if (context.content_security_policy.empty())
    return base::Err{std::string("the bundle holds no content security policy")};
  auto bundle = std::make_shared<Bundle>(Bundle{page::bundled_page(), page::bundle_text("bridge.js")});
  if (bundle->bridge_script.empty()) return base::Err{std::string("the bundle holds no bridge script")};
  GBytes* index = bundle->page->find("/index.html");
  if (index == nullptr) return base::Err{std::string("the bundle holds no page")};
  g_bytes_unref(index);
  context.files = std::move(bundle);
  return context;
}

Application::Application(GeneratedContext context, app::Startup startup, Options options)
    : context_(std::move(context)), startup_(std::move(startup)), options_(std::move(options)) {}

Application::~Application() {
  for (guint source : sources_) g_source_remove(source);
  pool_.reset();
  dispatcher_.reset();
  app_.reset();
  framework_.reset();
  if (application_ != nullptr) g_object_unref(application_);
}

base::Result<int, std::string> Application::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return base::Err{std::string("cannot open the display ") + (display != nullptr ? display : "(none)")};
  }
  macsim::become_main_thread();
  application_ = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);

  // Exit requests are taken from the start: the setup step runs inside the
  // registration, and a request that comes meanwhile waits for the loop.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sources_.push_back(g_unix_signal_add(sig, on_signal, this));

  // Registering makes this process the running instance (and runs the
  // setup step) or finds the one that runs.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "the application cannot register";
    g_clear_error(&error);
    return base::Err{std::move(text)};
  }
  std::vector<std::string> words = options_.argv.empty() ? std::vector<std::string>{"sidewell"} : options_.argv;
  auto argv = c_argv(words);
  remote_ = g_application_get_is_remote(G_APPLICATION(application_));
  if (remote_) {
    // Handing the command line over is all this process does.
    for (guint source : sources_) g_source_remove(source);
    sources_.clear();
    return g_application_run(G_APPLICATION(application_), static_cast<int>(words.size()), argv.data());
  }

  sources_.push_back(g_unix_fd_add(macsim::main_queue_fd(), G_IO_IN, on_main_queue, nullptr));
  if (options_.on_started) options_.on_started(*this);
  const int code = g_application_run(G_APPLICATION(application_), static_cast<int>(words.size()), argv.data());
  if (framework_)
    if (auto asked = framework_->exit_code()) return *asked;
  return code;
}

void Application::on_startup(GApplication*, gpointer self) { static_cast<Application*>(self)->start(); }

void Application::start() {
  const auto bundle = std::static_pointer_cast<const Bundle>(context_.files);
  Framework::Options framework;
  framework.page = options_.page ? options_.page : bundle->page;
  framework.content_security_policy = context_.content_security_policy;
  framework.bridge_script = bundle->bridge_script;
  if (options_.computer_language) framework.language = options_.computer_language();
  framework_ = std::make_unique<Framework>(application_, std::move(framework));
  app_ = app::App::create(*framework_, startup_, options_.wiring);
  Framework* frame = framework_.get();
  pool_ = std::make_unique<pool::Pool>(options_.pool_threads,
                                       [frame](std::function<void()> work) { frame->post(std::move(work)); });
  app::App* app = app_.get();
  notifier_ = std::make_unique<Notifier>(context_.name, [app](std::string_view line) {
    if (auto shell = app->shell()) shell->log(line);
  });
  commands::Hooks hooks = options_.command_hooks;
  if (!hooks.notify)
    hooks.notify = [notifier = notifier_.get()](std::string title, std::string body) {
      notifier->show(std::move(title), std::move(body));
    };
  dispatcher_ = options_.dispatcher ? options_.dispatcher(*app_, *pool_, hooks)
                                    : std::make_unique<commands::Commands>(*app_, *pool_, std::move(hooks));
  framework_->attach(Framework::Handlers{[app] { app->on_window_close_requested(); },
                                         [app] { (void)app->on_exit_requested(std::nullopt); },
                                         [app](std::string_view id) { app->on_menu_event(id); },
                                         [app](std::string_view line) {
                                           if (auto shell = app->shell()) shell->log(line);
                                         },
                                         [app] {
                                           if (auto shell = app->shell()) shell->close_page_gate();
                                         }},
                     dispatcher_.get());
  app_->run_setup();
  framework_->set_menu(platform::mac::app_menu());
}

int Application::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (!g_application_command_line_get_is_remote(line)) return 0;
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(base::utf8::to_valid(argv[i]));
  g_strfreev(argv);
  if (self->app_) self->app_->second_start(words);
  g_application_command_line_set_exit_status(line, 0);
  return 0;
}

gboolean Application::on_signal(gpointer data) {
  auto* self = static_cast<Application*>(data);
  if (self->app_) (void)self->app_->on_exit_requested(std::nullopt);
  return G_SOURCE_CONTINUE;
}

gboolean Application::on_main_queue(gint, GIOCondition, gpointer) {
  macsim::pump_main_queue(std::chrono::milliseconds(0));
  return G_SOURCE_CONTINUE;
}

Program program(int argc, char** argv, bool development, Options options) {
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  Program p;
  p.development = development;
  p.build_context = build_context;
  p.run_application = [options = std::move(options)](GeneratedContext context,
                                                     app::Startup startup) -> base::Result<int, std::string> {
    auto* application = new Application(std::move(context), std::move(startup), options);
    return application->run();
  };
  return p;
}

}  // namespace desktop::gui
