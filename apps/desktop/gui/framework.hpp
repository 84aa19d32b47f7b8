#pragma once
// The window framework over GTK 3 and WebKitGTK: the one window with the
// page, the bridge, events to the page, the tray, the application menu and
// the event loop's end.
//
// Events and posted work share one first-in first-out queue, drained on the
// main context: `emit`, `post` and `exit` never block their caller and keep
// their order. An event goes to the page by call_async_javascript_function,
// its name and payload handed over as arguments (never pasted into script).
// Answers to page commands are handed back on the main thread, whichever
// thread completes them.
//
// Threads: emit, post and exit from any thread; everything else on the main
// thread.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/bridge.hpp"
#include "desktop/frame.hpp"
#include "desktop/gui/page.hpp"
#include "desktop/menu.hpp"

namespace desktop::gui {

class StatusIconTray;

class Framework final : public frame::Frame {
 public:
  // What the framework reports to the application (main thread).
  struct Handlers {
    std::function<void()> close_requested;                      // the window's close
    std::function<void()> exit_requested;                       // the framework's own quit, no code
    std::function<void(std::string_view id)> menu;              // an own menu item
    std::function<void(std::string_view line)> log;             // a line of the desktop log
    // The page goes away (it reloads, or its web process ended), before
    // anything is sent to the page that takes its place.
    std::function<void()> page_closing;
  };
  // Loads a page whose web process ended again and again before it was
  // ready, at most this often in a row; then the window says so instead.
  static constexpr int kMaxReloads = 3;
  struct Options {
    std::shared_ptr<const page::Files> page;
    std::string content_security_policy;
    std::string bridge_script;
    std::optional<std::string> language;  // the web view's, when known
  };

  Framework(GtkApplication* application, Options options);
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;
  ~Framework() override;

  // Before the loop runs: the application's handlers, the dispatcher behind
  // the bridge, and the application menu.
  void attach(Handlers handlers, bridge::Dispatcher* dispatcher);
  void set_menu(const menu::Menu& menu);

  // frame::Frame
  void emit(std::string_view event, std::optional<std::string> json_text) override;
  void post(std::function<void()> work) override;
  void exit(int code) override;
  base::Result<void, std::string> create_window(const frame::WindowSpec& spec) override;
  bool has_window() const override { return window_ != nullptr; }
  bool window_visible() const override;
  void unminimize_window() override;
  void show_window() override;
  void focus_window() override;
  void hide_window() override;
  void set_activation_policy(frame::ActivationPolicy policy) override;
  base::Result<std::unique_ptr<tray::TrayBackend>, std::string> new_tray() override;
  base::Result<void, std::string> copy_text(std::string_view text) override;

  // Loads the page again, as after its web process ended: the page's gate
  // closes first, then the reload is queued behind what was sent before.
  void reload_page();
  // Whether the window shows the failure text in place of the page.
  bool page_failed() const { return failure_ != nullptr; }

  // The code the loop was asked to end with, once asked.
  std::optional<int> exit_code() const;
  std::optional<frame::ActivationPolicy> activation_policy() const { return policy_; }
  GtkWidget* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  StatusIconTray* tray() const { return tray_; }

 private:
  static gboolean drain(gpointer self);
  void deliver(const std::string& event, const std::optional<std::string>& json_text);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer);
  void show_page_failure();

  GtkApplication* const application_;
  const Options options_;
  Handlers handlers_;
  bridge::Dispatcher* dispatcher_ = nullptr;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  StatusIconTray* tray_ = nullptr;  // the last tray handed out, owned by the application
  GtkWidget* failure_ = nullptr;    // the text shown in place of the page, once it failed
  int reloads_ = 0;                 // of a page that did not get ready since
  std::optional<frame::ActivationPolicy> policy_;
  std::vector<std::unique_ptr<std::function<void()>>> actions_;  // what the menu's actions run

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  guint drain_source_ = 0;                   // guarded by mutex_; 0 while none is scheduled
  std::optional<int> exit_code_;             // guarded by mutex_
};

}  // namespace desktop::gui
