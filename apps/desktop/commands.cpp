/*
 * Answers the page's commands. `dispatch` finds the call's name in a table and runs its handler,
 * which decodes the arguments, uses the engine, shell, account or updater, and answers through the
 * call's single Reply. Work that may block takes the Reply along to the pool, and targets to be
 * opened queue up for one background thread. Repair and cable commands look for the helper program
 * beside the executable, run it through a hook and turn its report into an outcome word. An
 * exception in a handler or in pool work ends as a rejection and a log line.
 */
#include "desktop/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "account/backend.hpp"
#include "account/link.hpp"
#include "base/quoted.hpp"
#include "base/thread.hpp"
#include "desktop/account.hpp"
#include "desktop/documents.hpp"
#include "desktop/links.hpp"
#include "desktop/platform/mac.hpp"
#include "desktop/shell.hpp"
#include "desktop/tray_words.hpp"
#include "desktop/ui_settings.hpp"
#include "desktop/updater.hpp"
#include "desktop/window.hpp"

namespace desktop::commands {

using nlohmann::json;
using repair::RepairOutcome;

// The default for `Hooks::run`. As it never starts anything, repair and cable commands that get as
// far as running the helper with it end as Failed, with this reason in the log.
RunReport run_elevated(const std::filesystem::path&, const std::string&) {
  return NotStarted{"there is no setup helper on macOS"};
}

namespace {

// Fills in the hooks the caller left empty, so the code below calls these five without a check.
// `notify` gets no default, which is why its command tests it first.
Hooks completed(Hooks hooks) {
  if (!hooks.open) hooks.open = [](std::string_view target) { return platform::mac::open(target); };
  if (!hooks.executable) hooks.executable = app::own_executable;
  if (!hooks.os_info) hooks.os_info = [] { return platform::mac::os_info(); };
  if (!hooks.run) hooks.run = run_elevated;
  if (!hooks.now) hooks.now = [] { return std::chrono::steady_clock::now(); };
  return hooks;
}

// Drops the line when there is no shell yet or any more; unlike `Call::shell`, it rejects nothing,
// so it can be used away from a call.
void log_to(app::App& app, std::string_view line) {
  if (auto shell = app.shell()) shell->log(line);
}

// The word of an account answer byte: success, else the failure's word.
std::string sign_in_word(std::uint8_t code) {
  // Success is tested before the lookup, so its code is not used as an index. A code past the end
  // of the list becomes "unknown" instead of reading beyond it.
  if (code == ::account::backend::kSuccess) return "ok";
  return code < ::account::backend::kSignInErrorWords.size()
             ? std::string(::account::backend::kSignInErrorWords[code])
             : std::string("unknown");
}

// Same lookup for the device link's answers, over a list of its own; here a code without a word
// becomes "error".
std::string link_word(std::uint8_t code) {
  if (code == ::account::backend::kSuccess) return "ok";
  return code < ::account::link::kLinkErrorWords.size() ? std::string(::account::link::kLinkErrorWords[code])
                                                        : std::string("error");
}

constexpr std::string_view kNotConfigured = "notConfigured";

// Brings the window forward unless the last state's pairing code is for a
// device it came forward for within the limit; an orientation question
// always may.
void show_unless_limited(app::App& app, const Hooks& hooks) {
  if (auto shell = app.shell()) {
    const auto state = shell->state();
    // The `false` turns parse exceptions off: a broken text gives a value that is no object, and
    // the window is then shown as if there were no pairing.
    const json value = state ? json::parse(*state, nullptr, false) : json();
    const auto pairing = value.is_object() ? value.find("pairing") : value.end();
    if (value.is_object() && pairing != value.end() && pairing->is_object()) {
      const auto device = pairing->find("forDevice");
      // A pairing without a text in "forDevice" asks the limit with an empty key.
      const std::string key = device != pairing->end() && device->is_string() ? device->get<std::string>() : "";
      // The limit is asked only when the state holds a pairing object, so showing the window for
      // another reason leaves its count alone.
      if (!shell->forward_limit().allow(key, hooks.now())) return;
    }
  }
  window::show(app.frame());
}

}  // namespace

// One call being answered: its arguments decoded one at a time, the first
// failure rejecting it.
class Commands::Call {
 public:
  Call(Commands& commands, bridge::Call call, bridge::Reply reply)
      : commands(commands), cmd_(std::move(call.cmd)), args_(std::move(call.args)), reply_(std::move(reply)) {}

  // The decoders send the rejection themselves and return nothing, so a handler just has to
  // return. JSON null is present but no string, and is refused here.
  std::optional<std::string> text(const char* key) {
    const auto it = args_.find(key);
    if (it == args_.end()) return missing(key);
    if (!it->is_string()) return wrong(key, "a string");
    return it->get<std::string>();
  }
  std::optional<bool> flag(const char* key) {
    const auto it = args_.find(key);
    if (it == args_.end()) return missing_flag(key);
    // Just JSON's true and false pass; 1 or "true" is refused, not converted.
    if (!it->is_boolean()) {
      wrong(key, "true or false");
      return std::nullopt;
    }
    return it->get<bool>();
  }
  // A string, null or absent; present as none for the last two.
  std::optional<std::optional<std::string>> optional_text(const char* key) {
    const auto it = args_.find(key);
    // The typed empty value makes the outer optional present and the inner one empty. Returning
    // `std::nullopt` here would read as a failed argument and end the handler with no fitting
    // answer.
    if (it == args_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) {
      wrong(key, "a string or null");
      return std::nullopt;
    }
    return std::optional<std::string>(it->get<std::string>());
  }
  // The pointer leads into `args_`, so it is good only while this Call lives and must not go into
  // pool work. A JSON null counts as present.
  const json* value(const char* key) {
    const auto it = args_.find(key);
    if (it == args_.end()) {
      missing(key);
      return nullptr;
    }
    return &*it;
  }

  void answer(const json& value) { reply_.answer(value); }
  void answer_ordered(const nlohmann::ordered_json& value) { reply_.answer_ordered(value); }
  void reject(std::string text) { reply_.reject(std::move(text)); }
  // After this the Call can no longer answer; whoever holds the returned Reply must.
  bridge::Reply take_reply() { return std::move(reply_); }
  const std::string& cmd() const { return cmd_; }

  // Rejects the call when the shell is missing, so callers return without an answer of their own.
  std::shared_ptr<shell::Shell> shell() {
    auto shell = commands.app_.shell();
    if (!shell) reject(fmt::format("{}: the application is still starting", cmd_));
    return shell;
  }
  // One engine call through the slot: its answer, false without an engine.
  template <class F>
  bool engine_bool(F f) {
    // False has three sources: the engine's own no, an empty engine slot, or no shell. In the last
    // case the call is already rejected, and the answer the handler then gives is ignored because
    // the first one stands.
    auto shell = this->shell();
    return shell && shell->engine().with(f).value_or(false);
  }
  template <class F>
  void engine_do(F f) {
    // What `with` returns is dropped, so the null that handlers answer afterwards does not say
    // whether an engine was there. Without a shell the rejection has gone out first and the null
    // comes too late.
    if (auto shell = this->shell()) (void)shell->engine().with(f);
  }

  Commands& commands;

 private:
  // Returns `nullopt_t` so that a decoder can reject and return in one statement, whatever
  // optional type it has.
  std::nullopt_t missing(const char* key) {
    reply_.reject(fmt::format("{}: missing argument \"{}\"", cmd_, key));
    return std::nullopt;
  }
  std::optional<bool> missing_flag(const char* key) {
    missing(key);
    return std::nullopt;
  }
  std::nullopt_t wrong(const char* key, std::string_view what) {
    reply_.reject(fmt::format("{}: argument \"{}\" must be {}", cmd_, key, what));
    return std::nullopt;
  }

  const std::string cmd_;
  const json args_;
  // If a handler returns without answering, the end of the Call destroys this Reply, and that
  // rejects the call.
  bridge::Reply reply_;
};

namespace {

using Call = Commands::Call;
using Handler = void (*)(Call& c);
using engine::Engine;

// The one log line of a command that threw.
void log_internal_error(app::App& app, std::string_view cmd, std::exception_ptr thrown) {
  log_to(app, bridge::internal_error_line(cmd, std::move(thrown)));
}

// Runs `work` on the blocking pool and answers its JSON on the main thread;
// an exception there is contained like one on the main thread.
void on_pool(Call& c, std::function<json()> work) {
  // A Reply can only be moved; sharing it gives the callback something that can be copied. The
  // Call lives on the stack of `dispatch` and is gone when the work runs, so all that is needed
  // later is copied out of it here: the Reply, the command's name and a shared hold on the app.
  auto reply = std::make_shared<bridge::Reply>(c.take_reply());
  c.commands.pool().run<std::optional<json>>(
      [work = std::move(work), app = c.commands.app().shared_from_this(), cmd = c.cmd()]() -> std::optional<json> {
        try {
          return work();
        } catch (...) {
          // Logged at once on the pool's thread; the empty result tells the callback to reject.
          log_internal_error(*app, cmd, std::current_exception());
          return std::nullopt;
        }
      },
      [reply, cmd = c.cmd()](std::optional<json> value) {
        // Empty means that the work threw. Work that returns JSON null still has a value here and
        // is answered as null.
        if (value)
          reply->answer(*value);
        else
          reply->reject(bridge::internal_error(cmd));
      });
}

// Device and session commands: one engine operation each.
#define SW_ARG(var, expr) \
  auto var = (expr);      \
  if (!var) return

// One list serves both `dispatch` and `names`, so a command added here is known to both. `SW_ARG`
// decodes an argument and leaves the handler if that failed, the rejection being sent already; the
// order of these lines thus decides which of several bad arguments the page hears about. The
// handlers capture nothing, which lets them be plain function pointers.
const std::vector<std::pair<std::string_view, Handler>>& table() {
  static const std::vector<std::pair<std::string_view, Handler>> kTable = {
      {"get_state",
       [](Call& c) {
         auto shell = c.shell();
         if (!shell) return;
         const auto state = shell->state();
         // The state is JSON text already and is answered as a JSON string, not as an object: the
         // page has to parse the answer's content once more.
         c.answer(state ? json(*state) : json(nullptr));
       }},
      {"connect",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         c.answer(c.engine_bool([&](Engine& e) { return e.connect(*id); }));
       }},
      {"disconnect",
       [](Call& c) {
         c.engine_do([](Engine& e) { e.disconnect(); });
         c.answer(nullptr);
       }},
      {"disconnect_device",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         c.answer(c.engine_bool([&](Engine& e) { return e.disconnect_device(*id); }));
       }},
      {"refresh",
       [](Call& c) {
         c.engine_do([](Engine& e) { e.refresh(); });
         c.answer(nullptr);
       }},
      {"allow_input",
       [](Call& c) {
         // With a bad argument the handler ends here, before the engine is touched.
         SW_ARG(allowed, c.flag("allowed"));
         c.engine_do([&](Engine& e) { e.allow_input(*allowed); });
         c.answer(nullptr);
       }},
      {"pair_new_device",
       [](Call& c) {
         c.engine_do([](Engine& e) { e.pair_new_device(); });
         c.answer(nullptr);
       }},
      {"cancel_pairing",
       [](Call& c) {
         c.engine_do([](Engine& e) { e.cancel_pairing(); });
         c.answer(nullptr);
       }},
      {"forget",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         c.answer(c.engine_bool([&](Engine& e) { return e.forget(*id); }));
       }},
      {"choose_orientation",
       [](Call& c) {
         // All three arguments are decoded before the engine is asked, so a call with a bad
         // "remember" changes nothing.
         SW_ARG(id, c.text("id"));
         SW_ARG(orientation, c.text("orientation"));
         SW_ARG(remember, c.flag("remember"));
         c.answer(c.engine_bool([&](Engine& e) { return e.choose_orientation(*id, *orientation, *remember); }));
       }},
      {"set_device_orientation",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(setting, c.text("setting"));
         c.answer(c.engine_bool([&](Engine& e) { return e.set_device_orientation(*id, *setting); }));
       }},
      {"turn_device",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(orientation, c.text("orientation"));
         c.answer(c.engine_bool([&](Engine& e) { return e.turn_device(*id, *orientation); }));
       }},
      {"set_follow_rotation",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(follow, c.flag("follow"));
         c.answer(c.engine_bool([&](Engine& e) { return e.set_follow_rotation(*id, *follow); }));
       }},
      {"set_nickname",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(nickname, c.text("nickname"));
         c.answer(c.engine_bool([&](Engine& e) { return e.set_nickname(*id, *nickname); }));
       }},
      {"set_favorite",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(favorite, c.flag("favorite"));
         c.answer(c.engine_bool([&](Engine& e) { return e.set_favorite(*id, *favorite); }));
       }},
      {"set_device_video",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(value, c.text("value"));
         c.answer(c.engine_bool([&](Engine& e) { return e.set_device_video(*id, *value); }));
       }},
      {"set_device_frame_rate",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         SW_ARG(value, c.text("value"));
         c.answer(c.engine_bool([&](Engine& e) { return e.set_device_frame_rate(*id, *value); }));
       }},
      {"repair",
       [](Call& c) {
         // Shared holds on the app and the hooks, because the helper may still be running after
         // this handler's Call is gone.
         auto app = c.commands.app().shared_from_this();
         auto hooks = c.commands.hooks();
         on_pool(c, [app, hooks] { return json(repair::json_word(run_repair(*app, *hooks))); });
       }},
      {"bind_usb_device",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         auto app = c.commands.app().shared_from_this();
         auto hooks = c.commands.hooks();
         // The ID is copied out of the optional, which ends with the handler. The last argument
         // picks the direction: false binds, true unbinds.
         on_pool(c, [app, hooks, id = *id] { return json(repair::json_word(run_cable(*app, *hooks, id, false))); });
       }},
      {"unbind_usb_device",
       [](Call& c) {
         SW_ARG(id, c.text("id"));
         auto app = c.commands.app().shared_from_this();
         auto hooks = c.commands.hooks();
         on_pool(c, [app, hooks, id = *id] { return json(repair::json_word(run_cable(*app, *hooks, id, true))); });
       }},
      {"open_network_settings",
       [](Call& c) {
         // The null goes out as soon as the target is queued; whether it could be opened shows
         // only in the log.
         c.commands.open_in_background(std::string(kNetworkSettings), "the network settings");
         c.answer(nullptr);
       }},
      {"open_display_settings",
       [](Call& c) {
         c.commands.open_in_background(std::string(kDisplaySettings), "the display settings");
         c.answer(nullptr);
       }},
      {"app_info",
       [](Call& c) {
         auto shell = c.shell();
         if (!shell) return;
         const auto& hooks = *c.commands.hooks();
         const app_info::OsInfo& os = shell->os(hooks.os_info);
         // Answered as ordered JSON, which keeps the keys as `to_json` wrote them; plain `json`
         // would sort them by name.
         c.answer_ordered(app_info::AppInfo::create(shell->folders(), os, shell->demo()).to_json());
       }},
      {"ui_settings",
       [](Call& c) {
         if (auto shell = c.shell()) c.answer_ordered(shell->ui_settings().to_json());
       }},
      {"save_ui_settings",
       [](Call& c) {
         const json* value = c.value("settings");
         if (value == nullptr) return;
         // The page's value is checked as a whole before anything is stored; a refusal leaves the
         // file and both reporting switches as they were.
         auto settings = ui_settings::UiSettings::from_page(*value);
         if (!settings.ok()) return c.reject(fmt::format("save_ui_settings: {}", settings.error()));
         auto shell = c.shell();
         if (!shell) return;
         // If saving fails the handler ends here, so the two reporters keep following the choice
         // they had.
         if (!shell->save_ui_settings(*settings)) return c.answer(false);
         // Only after the file holds the choice: usage first, then crash reports.
         if (auto usage = c.commands.app().usage()) usage->set_enabled(settings->share_usage_data);
         if (auto crash = c.commands.app().crash_reports()) crash->set_enabled(settings->share_usage_data);
         c.answer(true);
       }},
      {"start_at_sign_in",
       [](Call& c) {
         auto shell = c.shell();
         if (!shell) return;
         // False both when the switch is off and when there is no switch.
         c.answer(shell->start_at_sign_in() && shell->start_at_sign_in()->is_enabled());
       }},
      {"set_start_at_sign_in",
       [](Call& c) {
         SW_ARG(enabled, c.flag("enabled"));
         auto shell = c.shell();
         if (!shell) return;
         const auto& sign_in = shell->start_at_sign_in();
         // Passed along for the switch to report a line with; it only logs and does not change the
         // answer.
         const auto not_flushed = [&](std::string_view line) { shell->log(fmt::format("ui: {}", line)); };
         // A missing switch is turned into an ordinary error, so both kinds of failure share the
         // log line and the answer false below.
         auto done = sign_in ? sign_in->set_enabled(*enabled, not_flushed)
                             : base::Result<void, std::string>(base::Err{std::string("there is no switch")});
         if (!done.ok()) {
           shell->log(fmt::format("ui: cannot change the start at sign-in: {}", done.error()));
           return c.answer(false);
         }
         shell->log(fmt::format("ui: start at sign-in {}", *enabled ? "on" : "off"));
         c.answer(true);
       }},
      {"notify",
       [](Call& c) {
         SW_ARG(title, c.text("title"));
         SW_ARG(body, c.text("body"));
         const auto& hooks = *c.commands.hooks();
         // The page gets null either way: a missing notification service is noted in the log and
         // is no error for the caller.
         if (hooks.notify)
           hooks.notify(std::move(*title), std::move(*body));
         else
           log_to(c.commands.app(), "ui: cannot show a notification: there is no notification service");
         c.answer(nullptr);
       }},
      {"update_tray",
       [](Call& c) {
         SW_ARG(tooltip, c.text("tooltip"));
         SW_ARG(open, c.text("open"));
         SW_ARG(disconnect, c.text("disconnect"));
         SW_ARG(disconnect_enabled, c.flag("disconnectEnabled"));
         // Null and absent are both fine for the optional ones; a number, say, still rejects the
         // call.
         SW_ARG(turn, c.optional_text("turn"));
         SW_ARG(turn_id, c.optional_text("turnId"));
         SW_ARG(turn_to, c.optional_text("turnTo"));
         SW_ARG(quit, c.text("quit"));
         SW_ARG(update, c.optional_text("update"));
         tray_words::TrayWords words;
         words.tooltip = std::move(*tooltip);
         words.open = std::move(*open);
         words.disconnect = std::move(*disconnect);
         words.disconnect_enabled = *disconnect_enabled;
         // A missing turn text becomes "", whereas a missing update text stays absent in
         // `words.update`.
         words.turn = turn->value_or("");
         // The target needs both halves: a "turnId" without "turnTo" leaves it unset.
         if (*turn_id && *turn_to) words.turn_target = tray_words::TurnTarget{**turn_id, **turn_to};
         words.quit = std::move(*quit);
         words.update = std::move(*update);
         if (auto shell = c.shell()) {
           shell->update_tray(words);
           c.answer(nullptr);
         }
       }},
      {"show_window",
       [](Call& c) {
         // The answer is null even when the limit kept the window back.
         show_unless_limited(c.commands.app(), *c.commands.hooks());
         c.answer(nullptr);
       }},
      {"open_log_folder",
       [](Call& c) {
         auto shell = c.shell();
         if (!shell) return;
         std::error_code ec;
         // A folder that exists already is no error. The overload with an error code reports a
         // failure without throwing, so it is logged here and the call is still answered with
         // null.
         std::filesystem::create_directories(shell->folders().log, ec);
         if (ec) {
           shell->log(fmt::format("ui: cannot create the log folder: {}", ec.message()));
         } else {
           c.commands.open_in_background(shell->folders().log.string(), "the log folder");
         }
         c.answer(nullptr);
       }},
      {"open_url",
       [](Call& c) {
         SW_ARG(url, c.text("url"));
         if (!links::is_allowed_url(*url)) {
           log_to(c.commands.app(), "ui: open_url refused an address that is not an https:// link");
           return c.answer(false);
         }
         // The label, not the address, names the target in the log lines about opening it.
         c.commands.open_in_background(std::move(*url), "a link");
         c.answer(true);
       }},
      {"read_document",
       [](Call& c) {
         SW_ARG(name, c.text("name"));
         auto program = c.commands.hooks()->executable();
         if (!program.ok()) return c.reject(program.error());
         // The document folders are worked out from the executable's folder, so a bare file name
         // gives nothing to start from.
         if (!program->has_parent_path()) return c.reject("the executable has no folder");
         auto text = documents::read(*name, documents::folders(program->parent_path()));
         if (!text.ok()) return c.reject(text.error());
         c.answer(*text);
       }},
      {"copy_text",
       [](Call& c) {
         SW_ARG(text, c.text("text"));
         // Counts bytes of UTF-8, not characters: a text of exactly the limit passes, and a
         // character outside ASCII takes two to four.
         if (text->size() > kMaxClipboardBytes) {
           log_to(c.commands.app(),
                  fmt::format("ui: cannot copy to the clipboard: the text is longer than {} bytes", kMaxClipboardBytes));
           return c.answer(false);
         }
         auto copied = c.commands.app().frame().copy_text(*text);
         if (!copied.ok()) {
           log_to(c.commands.app(), fmt::format("ui: cannot copy to the clipboard: {}", copied.error()));
           return c.answer(false);
         }
         c.answer(true);
       }},
      {"log_line",
       [](Call& c) {
         SW_ARG(line, c.text("line"));
         if (auto shell = c.shell()) {
           shell->log_from_page(*line);
           c.answer(nullptr);
         }
       }},
      {"ready",
       [](Call& c) {
         auto shell = c.shell();
         if (!shell) return;
         // The answer goes before the gate opens: what is sent after it
         // cannot overtake the held ones.
         const auto opened = shell->page_ready([&](const shell::PageOpened& o) { c.answer(o.held); });
         // Measured with the real clock and not `hooks.now`, so a replaced clock moves the window
         // limit but not this figure.
         const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  shell->started());
         shell->log(fmt::format("ui: page ready {} ms after start ({} notification(s) held for it)", since.count(),
                                opened.held.size()));
         // The same limit as for "show_window" applies, and by now the page has its answer.
         if (opened.show_window) show_unless_limited(c.commands.app(), *c.commands.hooks());
       }},
      // Accounts: with the slot empty every word is "notConfigured"; the
      // arguments are still decoded first.
      {"account_state",
       [](Call& c) {
         auto account = c.commands.app().account();
         const auto view = account ? account->view_json() : std::nullopt;
         // Null stands for no account and for an account without a view; otherwise the view goes
         // out as text inside a JSON string, like the state.
         c.answer(view ? json(*view) : json(nullptr));
       }},
      {"account_send_link",
       [](Call& c) {
         SW_ARG(email, c.text("email"));
         SW_ARG(title, c.text("title"));
         SW_ARG(done, c.text("done"));
         SW_ARG(refused, c.text("refused"));
         auto account = c.commands.app().account();
         // `service` is a plain pointer got through `account`, so the local `account` has to stay
         // in place until the service call is done.
         auto* service = account ? account->service() : nullptr;
         if (service == nullptr) return c.answer(kNotConfigured);
         // An address over the limit gets a sign-in error word at once and never reaches the
         // service.
         if (email->size() > kMaxEmailBytes) return c.answer("invalidEmail");
         c.answer(sign_in_word(service->send_link(*email, desktop::account::pages(*title, *done, *refused))));
       }},
      {"account_cancel_link",
       [](Call& c) {
         auto account = c.commands.app().account();
         // Without a service there is nothing to cancel, and the answer is null all the same.
         if (auto* service = account ? account->service() : nullptr) service->cancel_link();
         c.answer(nullptr);
       }},
      {"account_sign_out",
       [](Call& c) {
         auto account = c.commands.app().account();
         if (auto* service = account ? account->service() : nullptr) service->sign_out();
         c.answer(nullptr);
       }},
      {"account_sign_in_password",
       [](Call& c) {
         SW_ARG(email, c.text("email"));
         SW_ARG(password, c.text("password"));
         auto account = c.commands.app().account();
         auto* service = account ? account->service() : nullptr;
         if (service == nullptr) return c.answer(kNotConfigured);
         if (email->size() > kMaxEmailBytes) return c.answer("invalidEmail");
         // An overlong password is answered as a wrong one, without asking the service; the
         // address is checked first, so its word wins when both are too long.
         if (password->size() > kMaxPasswordBytes) return c.answer("wrongPassword");
         c.answer(sign_in_word(service->sign_in_with_password(*email, *password)));
       }},
      {"account_password_reset",
       [](Call& c) {
         SW_ARG(email, c.text("email"));
         auto account = c.commands.app().account();
         auto* service = account ? account->service() : nullptr;
         if (service == nullptr) return c.answer(kNotConfigured);
         if (email->size() > kMaxEmailBytes) return c.answer("invalidEmail");
         c.answer(sign_in_word(service->send_password_reset(*email)));
       }},
      {"account_start_link",
       [](Call& c) {
         auto account = c.commands.app().account();
         auto* service = account ? account->service() : nullptr;
         // The constant is made a string so that both branches have the same type.
         c.answer(service == nullptr ? std::string(kNotConfigured) : sign_in_word(service->start_link()));
       }},
      {"account_confirm_link",
       [](Call& c) {
         auto account = c.commands.app().account();
         auto* service = account ? account->service() : nullptr;
         c.answer(service == nullptr ? std::string(kNotConfigured) : sign_in_word(service->confirm_link()));
       }},
      {"account_approve_code",
       [](Call& c) {
         SW_ARG(code, c.text("code"));
         auto account = c.commands.app().account();
         auto* service = account ? account->service() : nullptr;
         if (service == nullptr) return c.answer(kNotConfigured);
         // An overlong code counts as a wrong one and is not sent on; the words for the rest come
         // from the link's list, not the sign-in list.
         if (code->size() > kMaxCodeBytes) return c.answer("wrongCode");
         c.answer(link_word(service->approve_link(*code)));
       }},
      {"account_test_approve",
       [](Call& c) {
         auto account = c.commands.app().account();
         const auto& fake = account ? account->fake_link() : nullptr;
         // False without a fake link, and also when the fake one approves nothing.
         c.answer(fake != nullptr && fake->approve_pending(kTestDeviceAccount));
       }},
      {"account_sign_out_others",
       [](Call& c) {
         auto account = c.commands.app().account();
         auto* service = account ? account->service() : nullptr;
         c.answer(service == nullptr ? std::string(kNotConfigured) : link_word(service->sign_out_other_devices()));
       }},
      {"update_state",
       [](Call& c) {
         auto updater = c.commands.app().updater();
         c.answer(updater ? json(updater::json_text(updater->view())) : json(nullptr));
       }},
      {"update_install",
       [](Call& c) {
         SW_ARG(from, c.text("from"));
         // An unknown origin is rejected here, before any work is queued.
         if (*from != "button" && *from != "tray" && *from != "confirmed")
           return c.reject(fmt::format("unknown request {}", base::quoted(*from)));
         auto app = c.commands.app().shared_from_this();
         on_pool(c, [app, from = *from]() -> json {
           auto shell = app->shell();
           // Counted on the pool just before installing, from the state at that moment and not
           // from when the page asked. Without a shell the count is taken from an empty state.
           const int sessions = updater::active_sessions(shell ? shell->state() : std::nullopt);
           // With one session running, "button" answers "afterDisconnect" and "tray" answers
           // "askFirst", neither of them installing; "confirmed" passes both checks and installs.
           // With no session all three install.
           if (sessions > 0 && from == "button") return "afterDisconnect";
           if (sessions > 0 && from == "tray") return "askFirst";
           auto updater = app->updater();
           if (!updater) return "failed";
           const auto installed = updater->install();
           if (installed.ok()) return "started";
           // Only these two failures have words of their own; the default also takes in failures
           // added later.
           switch (installed.error()) {
             case updater::InstallFailure::NothingReady: return "nothingReady";
             case updater::InstallFailure::Declined: return "declined";
             default: return "failed";
           }
         });
       }},
      {"update_check_now", [](Call& c) { on_pool(c, [] { return json("off"); }); }},
  };
  return kTable;
}

#undef SW_ARG

}  // namespace

// The hooks are completed once and then shared as const, so pool work and queued openings can hold
// them on other threads without a lock.
Commands::Commands(app::App& app, pool::Pool& pool, Hooks hooks)
    : app_(app), pool_(pool), hooks_(std::make_shared<const Hooks>(completed(std::move(hooks)))) {}

// In table order. The views point at string literals, so they outlive the returned vector.
std::vector<std::string_view> Commands::names() {
  std::vector<std::string_view> out;
  for (const auto& [name, handler] : table()) out.push_back(name);
  return out;
}

void Commands::dispatch(bridge::Call call, bridge::Reply reply) {
  for (const auto& [name, handler] : table()) {
    if (name != call.cmd) continue;
    // Moving out of the parameters inside a loop works because this happens for the matching name
    // alone and the function returns right after. When nothing matches, both are still whole for
    // the refusal below the loop.
    Call c(*this, std::move(call), std::move(reply));
    // No command ends the process: an exception stops here, its call
    // rejected (unless it was answered already).
    try {
      handler(c);
    } catch (...) {
      log_internal_error(app_, c.cmd(), std::current_exception());
      // Has no effect if the handler had already answered or handed its Reply to the pool; the log
      // line is written in each case.
      c.reject(bridge::internal_error(c.cmd()));
    }
    return;
  }
  reply.reject(bridge::not_found(call.cmd));
}

// ---- cable and repair ----

namespace {

struct Helper {
  std::filesystem::path path;
  std::filesystem::path folder;
};

// Finds the helper in the executable's own folder. Each failure gives Missing, so the log line is
// what tells an unknown folder from an absent file.
base::Result<Helper, RepairOutcome> find_helper(app::App& app, const Hooks& hooks, std::string_view name) {
  auto program = hooks.executable();
  if (!program.ok()) {
    log_to(app, fmt::format("ui: {}: the app's folder is unknown: {}", name, program.error()));
    return base::Err{RepairOutcome::Missing};
  }
  if (!program->has_parent_path()) {
    log_to(app, fmt::format("ui: {}: the executable has no folder", name));
    return base::Err{RepairOutcome::Missing};
  }
  const auto folder = program->parent_path();
  const auto helper = folder / kHelperName;
  std::error_code ec;
  // With the error code a path that cannot be examined gives false, not an exception, and so
  // counts as absent too.
  if (!std::filesystem::is_regular_file(helper, ec)) {
    log_to(app, fmt::format("ui: {}: {} is not next to the app", name, kHelperName));
    return base::Err{RepairOutcome::Missing};
  }
  return Helper{helper, folder};
}

// Turns the helper's report into the page's outcome: exit code 0 is Done, 3 is RestartNeeded, and
// another code, such as 1, is Failed. A declined prompt and a helper that did not start are Failed
// as well, told apart in the log.
RepairOutcome answer_run(app::App& app, std::string_view name, const RunReport& report) {
  if (const auto* exited = std::get_if<Exited>(&report)) {
    log_to(app, fmt::format("ui: {}: the helper exited with code {}", name, exited->code));
    if (exited->code == 0) return RepairOutcome::Done;
    if (exited->code == 3) return RepairOutcome::RestartNeeded;
    return RepairOutcome::Failed;
  }
  if (std::holds_alternative<Declined>(report)) {
    log_to(app, fmt::format("ui: {}: the permission prompt was declined", name));
    return RepairOutcome::Failed;
  }
  // The other two kinds have returned above, so the report must be NotStarted here; `std::get`
  // would throw on a further kind added without a branch.
  log_to(app, fmt::format("ui: {}: the helper did not start ({})", name, std::get<NotStarted>(report).reason));
  return RepairOutcome::Failed;
}

}  // namespace

// Does not return before the run hook has its report, and so belongs on the pool. The command is
// "repair" in the log, but the helper is told "install".
RepairOutcome run_repair(app::App& app, const Hooks& hooks) {
  constexpr std::string_view kName = "repair";
  auto helper = find_helper(app, hooks, kName);
  if (!helper.ok()) return helper.error();
  log_to(app, "ui: repair: starting the setup helper (elevated)");
  const std::string command_line = fmt::format("install {}", repair::app_dir_argument(helper->folder));
  return answer_run(app, kName, hooks.run(helper->path, command_line));
}

// Looks the device up first, so the helper gets the instance ID that the engine holds and not the
// page's text. Without a shell, an engine or a matching device it ends as Missing before the
// helper is looked for.
RepairOutcome run_cable(app::App& app, const Hooks& hooks, const std::string& id, bool unbind) {
  const std::string_view name = unbind ? "unbind-usb" : "bind-usb";
  auto shell = app.shell();
  std::optional<host_app::devices::CableTarget> target;
  if (shell) {
    if (auto answered = shell->engine().with([&](engine::Engine& e) { return e.cable_target(id); }))
      target = std::move(*answered);
  }
  if (!target) {
    log_to(app, fmt::format("ui: {}: {} is no USB device listed now", name, base::quoted(id)));
    return RepairOutcome::Missing;
  }
  auto helper = find_helper(app, hooks, name);
  if (!helper.ok()) return helper.error();
  // Empty when no command line can be made from this instance ID; the outcome is then Failed, and
  // nothing is started.
  const auto command_line = repair::cable_arguments(unbind, target->instance_id, helper->folder);
  if (!command_line) {
    log_to(app, fmt::format("ui: {}: refused the instance ID {}", name, base::quoted(target->instance_id)));
    return RepairOutcome::Failed;
  }
  log_to(app, fmt::format("ui: {}: starting the setup helper (elevated) for {} ({})", name, target->name,
                          target->instance_id));
  // Kept in a variable because the refresh must come after the helper has finished, and it runs
  // whatever the outcome was.
  const RepairOutcome outcome = answer_run(app, name, hooks.run(helper->path, *command_line));
  // So that the new binding shows.
  if (shell) (void)shell->engine().with([](engine::Engine& e) { e.refresh(); });
  return outcome;
}

// ---- opening ----

void Commands::open_in_background(std::string target, std::string label) {
  opener_.open(app_, hooks_, std::move(target), std::move(label));
}

Opener::~Opener() {
  // The thread is taken out under the lock but joined without it: `serve` needs the mutex to fetch
  // jobs and to finish, so joining while holding it would deadlock. As `serve` returns only on an
  // empty queue, this waits until the openings still queued have been tried.
  std::unique_lock lock(mutex_);
  std::thread done = std::move(thread_);
  lock.unlock();
  if (done.joinable()) done.join();
}

void Opener::open(app::App& app, std::shared_ptr<const Hooks> hooks, std::string target, std::string label) {
  std::unique_lock lock(mutex_);
  // Counts the jobs not yet begun; the one being opened has left the queue. Logging waits until
  // the lock is released.
  if (waiting_.size() >= kMaxWaiting) {
    lock.unlock();
    log_to(app, fmt::format("ui: cannot open {}: {} others wait to be opened", label, kMaxWaiting));
    return;
  }
  // The weak pointer keeps a queued job from prolonging the app's life. The job goes in before a
  // thread is started, so a new thread finds it on its first pass.
  waiting_.push_back(Job{app.weak_from_this(), std::move(hooks), std::move(target), std::move(label)});
  // A running thread will take the new job by itself. If `serving_` is false, an earlier thread
  // has left its last locked section, so joining it below with the lock held cannot block on the
  // mutex.
  if (serving_) return;
  // The thread before has taken its last job and is ending.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { serve(); });
    // Set after the thread exists but still under the lock. The new thread waits for the mutex
    // first, so it cannot clear the flag before it is set, and a failed start leaves it false for
    // the next call to try again.
    serving_ = true;
  } catch (const std::system_error& e) {
    // No thread was serving, so the queue was empty before this call and its last entry is the job
    // just added. It is taken back, or it would sit there until a later call started a thread.
    const Job job = std::move(waiting_.back());
    waiting_.pop_back();
    lock.unlock();
    app::write_standard_error(fmt::format("ui: cannot open {}: {}\n", job.label, e.what()));
  }
}

void Opener::serve() {
  base::set_thread_name("shell-open");
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      // The check for an empty queue and the clearing of the flag share one lock. Otherwise `open`
      // could add a job in between, see a thread still serving and leave the job with nobody to
      // take it.
      if (waiting_.empty()) {
        serving_ = false;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Runs without the lock, so a slow opening does not hold up callers that add more; jobs are
    // opened one after another in the order they came.
    auto opened = job.hooks->open(job.target);
    if (opened.ok()) continue;
    // The app is held just long enough to log. If it is gone, the failure is dropped and the loop
    // goes on with the next job.
    if (auto app = job.app.lock()) log_to(*app, fmt::format("ui: cannot open {}: {}", job.label, opened.error()));
  }
}

}  // namespace desktop::commands
