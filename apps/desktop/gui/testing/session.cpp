#include "desktop/gui/testing/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace desktop::gui::testing {

void RecordingDispatcher::dispatch(bridge::Call call, bridge::Reply reply) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({call.cmd, call.args});
    changed_.notify_all();
  }
  if (call.cmd == "echo") return reply.answer(call.args);
  if (call.cmd == "throw") throw std::runtime_error("thrown by the test");
  if (call.cmd == "slow" && pool_ != nullptr) {
    auto shared = std::make_shared<bridge::Reply>(std::move(reply));
    pool_->run<nlohmann::json>([args = call.args] { return args; },
                               [shared](nlohmann::json args) { shared->answer(args); });
    return;
  }
  if (call.cmd == "loaded" || call.cmd == "seen" || call.cmd == "ready") return reply.answer(nullptr);
  reply.reject(bridge::not_found(call.cmd));
}

bool RecordingDispatcher::wait_for(const std::string& cmd, std::size_t count,
                                   std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.cmd == cmd;
    return n >= count;
  });
}

std::vector<Recorded> RecordingDispatcher::calls(const std::string& cmd) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& c : calls_)
    if (c.cmd == cmd) out.push_back(c);
  return out;
}

std::function<std::unique_ptr<bridge::Dispatcher>(app::App&, pool::Pool&, const commands::Hooks&)> RecordingDispatcher::factory(
    std::shared_ptr<RecordingDispatcher*> made) {
  return [made](app::App&, pool::Pool& pool, const commands::Hooks&) {
    auto dispatcher = std::make_unique<RecordingDispatcher>(&pool);
    *made = dispatcher.get();
    return dispatcher;
  };
}

std::shared_ptr<const page::Files> test_page() {
  static const std::string index = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<script type="module" crossorigin src="./test.js"></script></head>
<body><p>test page</p></body></html>
)";
  static const std::string script = R"(
const native = window.__sidewell;
window.test = {
  invoke: (name, args) => native.core.invoke(name, args),
  raw: (message) => window.webkit.messageHandlers.sidewell.postMessage(message),
  events: [],
};
for (const name of ['sw-state', 'sw-notification', 'sw-shown']) {
  native.event.listen(name, (e) => {
    window.test.events.push(e);
    native.core.invoke('seen', { event: e.event, payload: e.payload });
  });
}
native.core.invoke('loaded', { href: location.href, v: native.v });
)";
  return page::page_of({{"/index.html", index}, {"/test.js", script}});
}

std::string evaluate(Framework& framework, const std::string& body) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  framework.post([&framework, body, done] {
    auto* held = new std::shared_ptr<std::promise<std::string>>(done);
    webkit_web_view_call_async_javascript_function(
        framework.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          std::string text;
          if (value == nullptr) {
            text = std::string("error: ") + (error != nullptr ? error->message : "?");
            g_clear_error(&error);
          } else {
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            text = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          (*promise)->set_value(text);
          delete promise;
        },
        held);
  });
  if (answer.wait_for(kDeadline) != std::future_status::ready) return "error: no answer";
  return answer.get();
}

void rerun_in_private_session(int argc, char** argv, const char* private_network) {
  if (std::getenv("SIDEWELL_BENCH_SESSION") != nullptr) return;
  ::setenv("SIDEWELL_BENCH_SESSION", "1", 1);
  std::vector<char*> again{const_cast<char*>(private_network)};
  if (std::getenv("DISPLAY") == nullptr) again.push_back(const_cast<char*>(SIDEWELL_GUI_SESSION));
  for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
  again.push_back(nullptr);
  ::execv(private_network, again.data());
  std::perror("cannot start the benchmark's session");
  std::exit(1);
}

// ---- child programs ----

Child::Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) entries.push_back(name + "=" + *value);
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (spawned != 0) {
    pid_ = -1;
    status_ = 127;
  }
  reader_ = std::thread([this] { read_pipes(); });
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_fd_);
  ::close(err_fd_);
}

void Child::read_pipes() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 50) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || (f.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
      if (n <= 0) {
        f.fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      (f.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<int> Child::wait(std::chrono::steady_clock::duration timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t done = ::waitpid(pid_, &st, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kDeadline, [&] { return closed_; });
      return status_;
    }
    // Woken by its output, or every 20 ms to look again.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

bool Child::wait_for_err(const std::string& text, std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || closed_; }) &&
         err_.find(text) != std::string::npos;
}

std::pair<int, std::string> run(std::vector<std::string> argv) {
  Child child(std::move(argv));
  const auto code = child.wait();
  return {code.value_or(-1), child.out()};
}

namespace {

std::vector<std::string> lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

int count_lines(const std::filesystem::path& file, const std::string& text) {
  int n = 0;
  for (const auto& line : lines(file)) n += line.ends_with(text);
  return n;
}

bool wait_for_line(const std::filesystem::path& file, const std::string& text,
                   std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_lines(file, text) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<Shown> shown_windows(const std::vector<std::string>& search) {
  std::vector<std::string> argv{"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), search.begin(), search.end());
  std::vector<Shown> out;
  std::istringstream ids(run(argv).second);
  for (std::string id; std::getline(ids, id);) {
    const auto [ok, text] = run({"xdotool", "getwindowgeometry", "--shell", id});
    if (ok != 0) continue;  // gone meanwhile
    Shown w{id};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") w.x = value;
      if (key == "Y") w.y = value;
      if (key == "WIDTH") w.width = value;
      if (key == "HEIGHT") w.height = value;
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<Shown> wait_for_shown(const std::vector<std::string>& search,
                                    const std::function<bool(const Shown&)>& match,
                                    std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& w : shown_windows(search))
      if (match(w)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string shown_window() {
  const auto w = wait_for_shown({"--name", "^KIVORA$"}, [](const Shown& w) { return w.width > kTrayIconMax; });
  return w ? w->id : "";
}

long pixels_of(const std::filesystem::path& file, const std::string& colour) {
  const auto [ok, out] = run({"convert", file.string(), "-fill", "black", "+opaque", colour, "-fill", "white",
                              "-opaque", colour, "-format", "%[fx:round(mean*w*h)]", "info:"});
  return ok == 0 ? std::stol(out) : -1;
}

}  // namespace desktop::gui::testing
