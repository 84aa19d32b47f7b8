#include "desktop/gui/framework.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "desktop/gui/status_icon.hpp"

namespace desktop::gui {
namespace {

// Run with the event's name and payload as their arguments.
constexpr std::string_view kDeliver =
    "const deliver = window.__sidewellDeliver;\n"
    "if (typeof deliver === 'function') deliver(name, payload);";
constexpr std::string_view kDeliverNull =
    "const deliver = window.__sidewellDeliver;\n"
    "if (typeof deliver === 'function') deliver(name, null);";

// "CmdOrCtrl+Q" as GTK writes it: "<Primary>q".
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  while (true) {
    const auto plus = accelerator.find('+');
    if (plus == std::string_view::npos) break;
    const std::string_view modifier = accelerator.substr(0, plus);
    if (modifier == "CmdOrCtrl" || modifier == "Ctrl" || modifier == "Cmd") out += "<Primary>";
    else if (modifier == "Shift") out += "<Shift>";
    else if (modifier == "Alt") out += "<Alt>";
    accelerator.remove_prefix(plus + 1);
  }
  std::string key(accelerator);
  if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
  return out + key;
}

std::string_view predefined_name(menu::Predefined p) {
  switch (p) {
    case menu::Predefined::Hide: return "predefined-hide";
    case menu::Predefined::Minimize: return "predefined-minimize";
    case menu::Predefined::CloseWindow: return "predefined-close-window";
    case menu::Predefined::Quit: return "predefined-quit";
  }
  return "predefined";
}

// A reply the page waits for, with the context its answer is made in; both
// released on the main thread when the answer was handed over.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set when the dispatcher threw: the rejection's text in place of the
  // unanswered Reply's.
  std::optional<std::string> internal_error;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

}  // namespace

Framework::Framework(GtkApplication* application, Options options)
    : application_(application), options_(std::move(options)) {}

Framework::~Framework() {
  {
    std::lock_guard lock(mutex_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    queue_.clear();
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

void Framework::attach(Handlers handlers, bridge::Dispatcher* dispatcher) {
  handlers_ = std::move(handlers);
  dispatcher_ = dispatcher;
}

void Framework::set_menu(const menu::Menu& model) {
  GMenu* bar = g_menu_new();
  for (const auto& submenu : model.submenus) {
    GMenu* section = g_menu_new();
    GMenu* items = g_menu_new();
    for (const auto& item : submenu.items) {
      if (item.separator) {
        g_menu_append_section(section, nullptr, G_MENU_MODEL(items));
        g_object_unref(items);
        items = g_menu_new();
        continue;
      }
      const std::string name(item.predefined ? predefined_name(*item.predefined) : std::string_view(item.id));
      std::function<void()> run;
      if (!item.predefined) {
        run = [this, id = item.id] {
          if (handlers_.menu) handlers_.menu(id);
        };
      } else {
        switch (*item.predefined) {
          case menu::Predefined::Hide:
          case menu::Predefined::CloseWindow:
            run = [this] {
              if (handlers_.close_requested) handlers_.close_requested();
            };
            break;
          case menu::Predefined::Minimize:
            run = [this] {
              if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
            };
            break;
          case menu::Predefined::Quit:
            run = [this] {
              if (handlers_.exit_requested) handlers_.exit_requested();
            };
            break;
        }
      }
      actions_.push_back(std::make_unique<std::function<void()>>(std::move(run)));
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer run) {
                         (*static_cast<std::function<void()>*>(run))();
                       }),
                       actions_.back().get());
      g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
      g_object_unref(action);
      const std::string detailed = "app." + name;
      g_menu_append(items, item.text.c_str(), detailed.c_str());
      if (!item.accelerator.empty()) {
        const std::string accel = gtk_accelerator(item.accelerator);
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(application_, detailed.c_str(), accels);
      }
    }
    g_menu_append_section(section, nullptr, G_MENU_MODEL(items));
    g_object_unref(items);
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(section));
    g_object_unref(section);
  }
  gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// ---- the queue ----

void Framework::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  if (drain_source_ == 0) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, this, nullptr);
    drain_source_ = g_source_attach(source, nullptr);
    g_source_unref(source);
  }
}

gboolean Framework::drain(gpointer data) {
  auto* self = static_cast<Framework*>(data);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(self->mutex_);
    work.swap(self->queue_);
    self->drain_source_ = 0;
  }
  for (auto& w : work) w();
  return G_SOURCE_REMOVE;
}

void Framework::emit(std::string_view event, std::optional<std::string> json_text) {
  post([this, event = std::string(event), json_text = std::move(json_text)] { deliver(event, json_text); });
}

void Framework::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  post([this] {
    // Hands what this program holds on the clipboard to the clipboard
    // manager, when the session has one (it waits for the manager's answer).
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    g_application_quit(G_APPLICATION(application_));
  });
}

std::optional<int> Framework::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void Framework::deliver(const std::string& event, const std::optional<std::string>& json_text) {
  if (view_ == nullptr) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "name", g_variant_new_string(base::utf8::to_valid(event).c_str()));
  if (json_text) {
    const bool valid = g_utf8_validate(json_text->data(), static_cast<gssize>(json_text->size()), nullptr);
    g_variant_dict_insert_value(
        &args, "payload", g_variant_new_string(valid ? json_text->c_str() : base::utf8::to_valid(*json_text).c_str()));
  }
  const std::string_view body = json_text ? kDeliver : kDeliverNull;
  webkit_web_view_call_async_javascript_function(view_, body.data(), static_cast<gssize>(body.size()),
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// ---- the window and the page ----

base::Result<void, std::string> Framework::create_window(const frame::WindowSpec& spec) {
  if (window_ != nullptr) return base::Err{std::string("the window exists already")};
  context_ = webkit_web_context_new_ephemeral();
  page::serve(context_, options_.page, options_.content_security_policy);
  if (options_.language) {
    const char* languages[] = {options_.language->c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
  }
  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(options_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  const std::string handler(bridge::kHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr))
    return base::Err{std::string("the page's message handler cannot be registered")};
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);

  window_ = gtk_application_window_new(application_);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  GdkGeometry limits{};
  limits.min_width = spec.min_width;
  limits.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window_, spec.label.c_str());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_widget_show(GTK_WIDGET(view_));
  if (spec.visible)
    gtk_widget_show(window_);
  else
    gtk_widget_realize(window_);  // the page runs in a window that is never shown
  webkit_web_view_load_uri(view_, std::string(page::kStartUri).c_str());
  return base::ok;
}

bool Framework::window_visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

void Framework::unminimize_window() {
  if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
}

void Framework::show_window() {
  if (window_ != nullptr) gtk_widget_show(window_);
}

void Framework::focus_window() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

void Framework::hide_window() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

// Nothing here has a Dock: the policy is recorded, for what reads it.
void Framework::set_activation_policy(frame::ActivationPolicy policy) { policy_ = policy; }

base::Result<std::unique_ptr<tray::TrayBackend>, std::string> Framework::new_tray() {
  return std::unique_ptr<tray::TrayBackend>(std::make_unique<StatusIconTray>(&tray_));
}

base::Result<void, std::string> Framework::copy_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return base::Err{std::string("there is no clipboard")};
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Copied diagnostics and links outlive the program: a clipboard manager
  // takes them over when the loop ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return base::ok;
}

gboolean Framework::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Framework*>(data);
  if (self->handlers_.close_requested) self->handlers_.close_requested();
  return TRUE;  // closing never destroys the window
}

gboolean Framework::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && page::is_own(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void Framework::reload_page() {
  if (view_ == nullptr || failure_ != nullptr) return;
  if (handlers_.page_closing) handlers_.page_closing();
  post([this] {
    if (view_ != nullptr && failure_ == nullptr) webkit_web_view_load_uri(view_, std::string(page::kStartUri).c_str());
  });
}

void Framework::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<Framework*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                          : "was ended";
  if (++self->reloads_ <= kMaxReloads) {
    if (self->handlers_.log) self->handlers_.log(fmt::format("ui: the page's web process {}; loading it again", why));
    self->reload_page();
    return;
  }
  if (self->handlers_.page_closing) self->handlers_.page_closing();
  if (self->handlers_.log)
    self->handlers_.log(fmt::format("ui: the page's web process {} again, {} times before the page was ready; "
                                    "it is not loaded again",
                                    why, self->reloads_));
  self->show_page_failure();
}

void Framework::show_page_failure() {
  if (window_ == nullptr || failure_ != nullptr) return;
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  failure_ = gtk_label_new(
      "KIVORA cannot show its window: the part that draws it stopped again and again.\n\n"
      "Quit KIVORA and start it again. If this goes on, the log folder says more.");
  gtk_label_set_line_wrap(GTK_LABEL(failure_), TRUE);
  gtk_label_set_justify(GTK_LABEL(failure_), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(failure_), TRUE);
  gtk_container_add(GTK_CONTAINER(window_), failure_);
  gtk_widget_show(failure_);
}

void Framework::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Framework*>(data);
  // A load the page began itself closes the gate here; ours closed it already.
  if (event == WEBKIT_LOAD_STARTED && self->handlers_.page_closing) self->handlers_.page_closing();
}

// The web view's own menu (Back, Reload ...) is not this application's:
// only a text field keeps its editing entries.
gboolean Framework::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default: webkit_context_menu_remove(menu, item); break;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// ---- page commands ----

gboolean Framework::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
  static_cast<Framework*>(data)->on_message(value, reply);
  return TRUE;  // answered, now or later
}

void Framework::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const auto refuse = [reply](std::string_view text) {
    webkit_script_message_reply_return_error_message(reply, std::string(text).c_str());
  };
  // Only our own page may call.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !page::is_own(uri)) return refuse("page commands are only for the app's own page");
  if (!jsc_value_is_string(value)) return refuse("bridge message is not a string");
  // Nothing thrown here may unwind into GLib: it would end the process.
  std::string cmd = "bridge message";
  std::shared_ptr<PendingReply> pending;
  try {
    char* raw = jsc_value_to_string(value);
    auto call = bridge::decode(raw != nullptr ? std::string_view(raw) : std::string_view());
    g_free(raw);
    if (!call.ok()) return refuse(call.error());
    cmd = call->cmd;
    if (cmd == "ready") reloads_ = 0;  // the page got this far: a later end may be reloaded again
    if (dispatcher_ == nullptr) return refuse(bridge::not_found(call->cmd));

    pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    bridge::Reply answer([this, pending](bridge::Answer a) mutable {
      // Handed over from the queue, after on_message has returned.
      post([pending = std::move(pending), a = std::move(a)] {
        if (!a.ok() && pending->internal_error) {
          webkit_script_message_reply_return_error_message(pending->reply, pending->internal_error->c_str());
        } else if (a.ok()) {
          JSCValue* text = jsc_value_new_string(pending->context, a->c_str());
          webkit_script_message_reply_return_value(pending->reply, text);
          g_object_unref(text);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, a.error().c_str());
        }
      });
    });
    dispatcher_->dispatch(std::move(call).value(), std::move(answer));
  } catch (...) {
    const std::string text = bridge::internal_error(cmd);
    if (handlers_.log) handlers_.log(bridge::internal_error_line(cmd, std::current_exception()));
    // Once a Reply exists, its rejection is on the queue already.
    if (pending)
      pending->internal_error = text;
    else
      refuse(text);
  }
}

}  // namespace desktop::gui
