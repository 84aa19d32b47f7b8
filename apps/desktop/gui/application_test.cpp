/*
 * Runs the application whole, with its real web view and GTK window, against a recorded engine and
 * a recorded page bridge. Each test makes a GuiApp and adjusts its options and startup before
 * anything runs. Nearly every test then hands `g.run` a body that works beside the main loop:
 * `evaluate` runs script in the page, `on_main` borrows the GTK thread, and the dispatcher records
 * the page's calls. Waiting for a recorded call such as "loaded" comes before work that needs the
 * page. The engine's log is read back for what the page is not told.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "desktop/gui/gui_test_support.hpp"
#include "desktop/gui/status_icon.hpp"
#include "macsim/dispatch.hpp"
#include "macsim/objc.hpp"

namespace desktop::gui::testing {
namespace {

using nlohmann::json;

TEST(GuiBridgeTest, CallsAreAnsweredOrRefused) {
  GuiApp g;
  // The body runs outside the main thread and may block; the loop's exit code comes back once the
  // body is done.
  const int code = g.run([](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    EXPECT_EQ(d.calls("loaded")[0].args, (json{{"href", "sidewell://app/index.html"}, {"v", 1}}));
    struct Case {
      const char* name;
      std::string body;
      std::string result;  // JSON text of what the page got
    };
    const Case cases[] = {
        {"an answer", "return await test.invoke('echo', {a: [1, '</script>\\u2028'], b: null});",
         R"({"a":[1,"</script>)" "\xe2\x80\xa8" R"("],"b":null})"},
        {"an answer from the pool", "return await test.invoke('slow', {n: 7});", R"({"n":7})"},
        {"no arguments are an empty object", "return await test.invoke('echo');", "{}"},
        {"an unknown command",
         "try { await test.invoke('Connect', {}); return 'answered'; } catch (e) { return e; }",
         R"("command \"Connect\" not found")"},
        {"a message of another version",
         "try { await test.raw(JSON.stringify({v: 2, cmd: 'ready', args: {}})); return 'answered'; } "
         "catch (e) { return e.message ?? String(e); }",
         R"("bridge message version 2 is not supported")"},
        {"a message that is not text",
         "try { await test.raw(42); return 'answered'; } catch (e) { return e.message ?? String(e); }",
         R"("bridge message is not a string")"},
        {"a repeated key",
         "try { await test.raw('{\"v\":1,\"cmd\":\"echo\",\"args\":{},\"args\":{}}'); return 'answered'; } "
         "catch (e) { return e.message ?? String(e); }",
         R"("bridge message repeats the key \"args\"")"},
        {"a command that throws",
         "try { await test.invoke('throw', {}); return 'answered'; } catch (e) { return e; }",
         R"("throw: internal error")"},
        {"the global cannot be replaced",
         "window.__sidewell = null; return typeof window.__sidewell.core.invoke;", R"("function")"},
    };
    for (const auto& c : cases) {
      const std::string got = evaluate(*a.framework(), c.body);
      // Both sides are compared as JSON values, so spacing and key order do not matter. Parsing
      // without exceptions turns malformed text into a discarded value, which equals nothing, so
      // the case fails with its name instead of ending the test.
      EXPECT_EQ(json::parse(got, nullptr, false), json::parse(c.result)) << c.name << ": " << got;
    }
  });
  EXPECT_EQ(code, 0);
  const auto calls = g.engine->calls_copy();
  // The page got only "throw: internal error"; the exception's own text belongs in the log,
  // exactly once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log ui: throw: internal error (thrown by the test)"), 1);
}

TEST(GuiBridgeTest, EventsFromAnotherThreadArriveInOrderAndByteExact) {
  GuiApp g;
  // Quotes, a closing script tag, a line separator, a backslash escape and a template placeholder:
  // text that would end or alter a script if a payload were pasted into its source unescaped.
  const std::string name = "Tom's \"iPad\" </script><script>alert(1)</script> \xe2\x80\xa8 \\u2028 `${x}`";
  constexpr int kStates = 1000;
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    // States and the closing event leave from one foreign thread, so there is a single sending
    // order to check against. The join ends the sending, not the delivery, hence the wait below.
    std::thread other([&] {
      for (int i = 0; i < kStates; ++i)
        a.app()->publish_state(json{{"n", i}, {"hostName", name}}.dump());
      a.framework()->emit("sw-shown", std::nullopt);
    });
    other.join();
    // A thousand round trips through the web view: on a loaded machine in the
    // sanitizer build they alone can take most of the usual deadline.
    ASSERT_TRUE(d.wait_for("seen", kStates + 1, 4 * kDeadline)) << d.calls("seen").size();
    const auto seen = d.calls("seen");
    for (int i = 0; i < kStates; ++i) {
      ASSERT_EQ(seen[i].args["event"], "sw-state") << i;
      // The payload is a JSON string that itself holds JSON text, so this compares the serialized
      // bytes and not just equal values.
      ASSERT_EQ(seen[i].args["payload"], json({{"n", i}, {"hostName", name}}).dump()) << i;
    }
    // An event without a payload reaches the page as null. Having been sent last, it must sit at
    // index 1000, after states 0 to 999.
    EXPECT_EQ(seen[kStates].args, (json{{"event", "sw-shown"}, {"payload", nullptr}}));
    // The shell keeps the latest published state, here the one with n = 999.
    EXPECT_EQ(a.app()->shell()->state(), json({{"n", kStates - 1}, {"hostName", name}}).dump());
  });
}

TEST(GuiPageTest, TheBundledPageLoadsFromOurSchemeUnderItsPolicy) {
  GuiApp g;
  g.options.page = nullptr;  // the real page
  g.run([](Application& a, RecordingDispatcher& d) {
    // The page's script ran: it asks for the state at start.
    ASSERT_TRUE(d.wait_for("get_state", 1));
    Framework& f = *a.framework();
    EXPECT_EQ(evaluate(f, "return location.href;"), R"("sidewell://app/index.html")");
    // Its style sheet applies (the body's margin is the sheet's, not the default 8px).
    EXPECT_EQ(evaluate(f, "return getComputedStyle(document.body).margin;"), R"("0px")");
    EXPECT_EQ(evaluate(f, "return (await fetch('./assets/index.css')).headers.get('content-type');"),
              R"("text/css; charset=utf-8")");
    // The icon font, a file of the bundle, loaded.
    const std::string fonts = evaluate(f,
        "await document.fonts.ready;"
        "return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replaceAll('\"', ''));");
    EXPECT_EQ(fonts, R"(["Material Symbols Rounded"])");
    EXPECT_EQ(evaluate(f, "return [...document.fonts].filter((f) => f.status === 'error').length;"), "0");
    // The policy header holds: no eval, no fetch elsewhere.
    EXPECT_EQ(evaluate(f, "try { eval('1'); return 'ran'; } catch (e) { return 'refused'; }"), R"("refused")");
    EXPECT_EQ(evaluate(f, "try { await fetch('https://kivora.example/'); return 'fetched'; } "
                          "catch (e) { return 'refused'; }"),
              R"("refused")");
    // A refused `window.open` returns null instead of throwing.
    EXPECT_EQ(evaluate(f, "return window.open('sidewell://app/index.html') === null;"), "true");
    // Assigning the address does not throw even when the navigation is refused, so the refusal
    // shows only in the next evaluation, which must still find the old address.
    EXPECT_EQ(evaluate(f, "location.href = 'https://kivora.example/'; return 1;"), "1");
    EXPECT_EQ(evaluate(f, "return location.href;"), R"("sidewell://app/index.html")");
    const std::string policy =
        "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'";
    // The header must match to the byte; `dump` only adds the quotes that `evaluate` returns
    // around a string.
    EXPECT_EQ(evaluate(f, "return (await fetch('./index.html')).headers.get('content-security-policy');"),
              json(policy).dump());
  });
}

TEST(GuiPageTest, ADeadWebProcessReloadsThePage) {
  GuiApp g;
  g.run([](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    // The web view may be touched only on the GTK thread. The second "loaded" can come only from a
    // page whose script ran anew.
    on_main(*a.framework(), [&] { webkit_web_view_terminate_web_process(a.framework()->web_view()); });
    EXPECT_TRUE(d.wait_for("loaded", 2));
  });
}

// A web process that ends before the page is ready, again and again, is
// not started for ever: after three reloads the window says so, and the
// log line tells why.
TEST(GuiPageTest, APageThatKeepsDyingIsReloadedThreeTimes) {
  GuiApp g;
  g.run([&](Application& a, RecordingDispatcher& d) {
    Framework& f = *a.framework();
    // With three reloads allowed there are four loads, and each is ended as soon as it reports.
    // The first three endings bring a reload and the fourth brings the refusal. Reporting "loaded"
    // does not make the page ready, so it does not reset the count.
    for (std::size_t loads = 1; loads <= Framework::kMaxReloads + 1; ++loads) {
      ASSERT_TRUE(d.wait_for("loaded", loads));
      on_main(f, [&] { webkit_web_view_terminate_web_process(f.web_view()); });
    }
    ASSERT_TRUE(g.engine->wait([&] {
      return std::count(g.engine->log.begin(), g.engine->log.end(),
                        "ui: the page's web process was ended again, 4 times before the page was ready; "
                        "it is not loaded again") == 1;
    }));
    // Asked only after the log line has appeared, so the decision to give up has already been
    // made.
    EXPECT_TRUE(on_main(f, [&] { return f.page_failed(); }));
    EXPECT_EQ(d.calls("loaded").size(), Framework::kMaxReloads + 1);
  });
  const auto calls = g.engine->calls_copy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log ui: the page's web process was ended; loading it again"),
            Framework::kMaxReloads);
}

// A right click shows nothing of the web view's own menu (Back, Reload
// ...); in a text field only the editing entries are offered.
TEST(GuiPageTest, TheWebViewsMenuOffersOnlyEditing) {
  GuiApp g;
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    Framework& f = *a.framework();
    // Static because the callbacks below become plain C function pointers and cannot capture. The
    // counter is atomic since the main thread raises it while the test thread polls it.
    static std::atomic<int> asked{0};
    static std::vector<int> offered;  // main thread: the stock actions the menu kept
    on_main(f, [&] {
      // An emission hook sees the signal even when a handler stops it, so it counts right clicks
      // whose menu is suppressed before the handler connected below could run.
      g_signal_add_emission_hook(
          g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
          [](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
            ++asked;
            // TRUE keeps the hook installed for the second click.
            return TRUE;
          },
          nullptr, nullptr);
      // Connected after the ordinary handlers, so it sees the menu as they left it, and is not
      // reached at all when one of them has stopped the signal.
      g_signal_connect_after(f.web_view(), "context-menu",
                             G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                            gpointer) -> gboolean {
                               for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next)
                                 offered.push_back(webkit_context_menu_item_get_stock_action(
                                     static_cast<WebKitContextMenuItem*>(at->data)));
                               return TRUE;  // the test looks, shows nothing
                             }),
                             nullptr);
    });
    const std::string window = shown_window();
    ASSERT_NE(window, "");
    // GTK shows a menu in a toplevel of popup type, so a mapped one means that a menu is on
    // screen. The list belongs to the caller but the windows in it do not, so only the list is
    // freed.
    const auto popups = [&] {
      return on_main(f, [] {
        int mapped = 0;
        GList* all = gtk_window_list_toplevels();
        for (GList* at = all; at != nullptr; at = at->next)
          if (gtk_window_get_window_type(GTK_WINDOW(at->data)) == GTK_WINDOW_POPUP &&
              gtk_widget_get_mapped(GTK_WIDGET(at->data)))
            ++mapped;
        g_list_free(all);
        return mapped;
      });
    };
    const auto right_click = [&](int x, int y, int count) {
      ASSERT_EQ(run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "3"})
                    .first,
                0);
      // xdotool returns once the click is sent, not once it is handled, so the counter is polled.
      // The exact comparison afterwards also catches a click that asked twice.
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (asked < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(asked, count);
      on_main(f, [] {});  // what the click set off has run
    };
    right_click(300, 300, 1);
    EXPECT_EQ(popups(), 0);
    EXPECT_TRUE(on_main(f, [] { return offered.empty(); })) << "the menu reached no later handler";

    // The field goes first in the body. The point returned lies 10 pixels in from its left edge
    // and halfway down, and is used directly as a position within the window.
    const json at = json::parse(evaluate(f,
        "const input = document.createElement('input');"
        "input.value = 'Tom';"
        "document.body.prepend(input);"
        "input.focus();"
        "const r = input.getBoundingClientRect();"
        "return [Math.round(r.x + 10), Math.round(r.y + r.height / 2)];"));
    right_click(at[0].get<int>(), at[1].get<int>(), 2);
    const auto kept = on_main(f, [] { return offered; });
    // Without this an empty menu would pass the loop below unchecked.
    EXPECT_FALSE(kept.empty());
    for (int action : kept)
      EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_PASTE || action == WEBKIT_CONTEXT_MENU_ACTION_DELETE ||
                  action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
          << action;
    EXPECT_EQ(popups(), 0);
  });
}

TEST(GuiPageTest, TheWebViewSpeaksTheComputersLanguage) {
  GuiApp g;
  // The tag given here must come out as the page's own `navigator.language`.
  g.options.computer_language = [] { return std::optional<std::string>("fr-FR"); };
  g.run([](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    EXPECT_EQ(evaluate(*a.framework(), "return navigator.language;"), R"("fr-FR")");
  });
}

TEST(GuiWindowTest, InTheBackgroundThePageRunsAndTheTraysLeftClickShowsTheWindow) {
  GuiApp g;
  g.startup.launch.background = true;
  // The icon can be embedded only while a tray host runs, so the test brings its own and keeps it
  // for the whole run.
  Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "false", "--expand", "false"});
  g.run([&](Application& a, RecordingDispatcher& d) {
    Framework& f = *a.framework();
    ASSERT_TRUE(d.wait_for("loaded", 1));
    EXPECT_FALSE(on_main(f, [&] { return gtk_widget_get_mapped(f.window()); }));
    EXPECT_EQ(f.activation_policy(), frame::ActivationPolicy::Accessory);
    // Wait for the tray host to take the icon in.
    GdkRectangle area{};
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool embedded = false;
    while (!embedded && std::chrono::steady_clock::now() < deadline) {
      embedded = on_main(f, [&] {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        return f.tray() != nullptr && gtk_status_icon_is_embedded(f.tray()->icon()) &&
               gtk_status_icon_get_geometry(f.tray()->icon(), nullptr, &area, nullptr) && area.width > 0;
        G_GNUC_END_IGNORE_DEPRECATIONS
      });
      if (!embedded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(embedded);
    // The icon's geometry is in screen coordinates, so the pointer is moved without naming a
    // window.
    const auto [moved, out] = run({"xdotool", "mousemove", std::to_string(area.x + area.width / 2),
                                   std::to_string(area.y + area.height / 2), "click", "1"});
    ASSERT_EQ(moved, 0);
    ASSERT_TRUE(d.wait_for("seen", 1));
    EXPECT_EQ(d.calls("seen")[0].args, (json{{"event", "sw-shown"}, {"payload", nullptr}}));
    EXPECT_TRUE(on_main(f, [&] { return gtk_widget_get_visible(f.window()); }));
    EXPECT_EQ(f.activation_policy(), frame::ActivationPolicy::Regular);
    // Closing only hides it; the application runs on.
    on_main(f, [&] { gtk_window_close(GTK_WINDOW(f.window())); });
    EXPECT_FALSE(on_main(f, [&] { return gtk_widget_get_visible(f.window()); }));
    EXPECT_EQ(f.activation_policy(), frame::ActivationPolicy::Accessory);
    EXPECT_FALSE(a.app()->shell()->quitting());
  });
}

TEST(GuiWindowTest, CtrlQQuitsThroughTheApplicationsQuit) {
  GuiApp g;
  int code = -1;
  auto context = build_context();
  ASSERT_TRUE(context.ok());
  std::thread driving;
  // This is called on the main thread before the loop turns. Waiting for the page here would keep
  // the loop from ever starting, so the driving moves to a thread of its own.
  g.options.on_started = [&](Application& a) {
    driving = std::thread([&] {
      RecordingDispatcher& d = **g.made;
      ASSERT_TRUE(d.wait_for("loaded", 1));
      Framework& f = *a.framework();
      on_main(f, [&] { gtk_window_present(GTK_WINDOW(f.window())); });
      // The search blocks until a visible window has exactly this title, and `timeout` bounds that
      // wait. It prints one id per line, of which the first is taken.
      const auto [found, ids] =
          run({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name", "^KIVORA$"});
      ASSERT_EQ(found, 0);
      const std::string window = ids.substr(0, ids.find('\n'));
      // The key goes to whichever window has the focus, so the focus is set, and waited for,
      // first.
      const auto [pressed, out] =
          run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+q"});
      EXPECT_EQ(pressed, 0);
    });
  };
  g.application = std::make_unique<Application>(std::move(context).value(), g.startup, g.options);
  auto ran = g.application->run();
  // Joined before an assertion can leave the test, since destroying a thread that is still
  // joinable ends the process.
  driving.join();
  ASSERT_TRUE(ran.ok());
  code = *ran;
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(g.engine->quit);
  const auto calls = g.engine->calls_copy();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "log app: quit requested"), 1);
  // The application may be destroyed only when its threads are over, and the engine's start may
  // outlast the loop.
  EXPECT_TRUE(g.application->app()->wait_engine_start(kDeadline));
}

TEST(GuiFrameworkTest, TheMainQueueRunsWhileTheLoopTurns) {
  GuiApp g;
  g.run([](Application&, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    // As the engine makes a virtual display: work sent to the main queue
    // from another thread, which waits until the main thread ran it.
    struct Ran {
      bool on_main = false;
    } ran;
    // The call returns only after the main thread has run the function, so passing the address of
    // a local is sound. Made on the main thread itself, it would wait for ever.
    dispatch_sync_f(dispatch_get_main_queue(), &ran, [](void* r) { static_cast<Ran*>(r)->on_main = pthread_main_np() == 1; });
    EXPECT_TRUE(ran.on_main);
  });
}

TEST(GuiFrameworkTest, CopiedTextIsOnTheClipboard) {
  GuiApp g;
  g.run([](Application& a, RecordingDispatcher&) {
    Framework& f = *a.framework();
    const std::string text = "Tom's iPad \xe2\x80\x94 diagnostics\nline 2";
    EXPECT_TRUE(on_main(f, [&] { return f.copy_text(text).ok(); }));
    // Reading the clipboard is GTK work too. The text comes back as an allocated string or null;
    // null becomes an empty string, which fails the comparison instead of crashing.
    const std::string back = on_main(f, [&] {
      gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = got != nullptr ? got : "";
      g_free(got);
      return out;
    });
    EXPECT_EQ(back, text);
  });
}

}  // namespace
}  // namespace desktop::gui::testing
