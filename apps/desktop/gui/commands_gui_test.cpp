// The page's commands through the real bridge, the real window framework
// and the session's real services: the notification server (a recording
// one on the private bus), the X clipboard (read back by xclip) and the
// opener (a recording xdg-open first on PATH).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <numeric>

#include "desktop/commands.hpp"
#include "desktop/gui/gui_test_support.hpp"
#include "desktop/gui/testing/clipboard_manager.hpp"
#include "host_app/view.hpp"

namespace desktop::gui::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The test page's own calls to the recorder, every other one to the page's commands.
class PageAndCommands final : public bridge::Dispatcher {
 public:
  PageAndCommands(app::App& app, pool::Pool& pool, const commands::Hooks& hooks)
      : recorder_(&pool), commands_(app, pool, hooks) {}
  void dispatch(bridge::Call call, bridge::Reply reply) override {
    if (call.cmd == "loaded" || call.cmd == "seen") return recorder_.dispatch(std::move(call), std::move(reply));
    commands_.dispatch(std::move(call), std::move(reply));
  }
  RecordingDispatcher& recorder() { return recorder_; }

 private:
  RecordingDispatcher recorder_;
  commands::Commands commands_;
};

void use_commands(GuiApp& g) {
  g.options.dispatcher = [made = g.made](app::App& app, pool::Pool& pool, const commands::Hooks& hooks) {
    auto d = std::make_unique<PageAndCommands>(app, pool, hooks);
    *made = &d->recorder();
    return d;
  };
}

std::vector<json> json_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<json> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(GuiCommandsTest, NotificationsReachTheServerInOrderWithTheBodyEscaped) {
  desktop::testing::TempFolder dir("notify");
  const fs::path out = dir / "notifications.jsonl";
  Child server({"/usr/bin/python3", SIDEWELL_NOTIFICATION_SERVER, out.string()});
  ASSERT_TRUE(server.wait_for_err("ready")) << server.err();
  GuiApp g;
  use_commands(g);
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    EXPECT_EQ(evaluate(*a.framework(),
                       "return [await window.test.invoke('notify', {title: 'Tab & <Co>', body: '<b>Tab</b> & Co'}),"
                       " await window.test.invoke('notify', {title: 'second', body: 'x'})];"),
              "[null,null]");
    ASSERT_TRUE(wait_for_line(out, R"("body": "x"})")) << [&] {
      std::lock_guard lock(g.engine->mutex);
      std::string all;
      for (const auto& line : g.engine->log) all += line + "\n";
      return all;
    }() << server.err();
  });
  const auto seen = json_lines(out);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["app"], "KIVORA");
  EXPECT_EQ(seen[0]["summary"], "Tab & <Co>");
  EXPECT_EQ(seen[0]["body"], "&lt;b&gt;Tab&lt;/b&gt; &amp; Co");
  EXPECT_EQ(seen[1]["summary"], "second");
}

TEST(GuiCommandsTest, WithoutANotificationServerTheFailureIsLogged) {
  GuiApp g;
  use_commands(g);
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    EXPECT_EQ(evaluate(*a.framework(), "return await window.test.invoke('notify', {title: 't', body: 'b'});"), "null");
    ASSERT_TRUE(g.engine->wait([&] {
      for (const auto& line : g.engine->log)
        if (line.starts_with("ui: cannot show a notification: ")) return true;
      return false;
    })) << "no failure line";
  });
}

TEST(GuiCommandsTest, ClipboardOpenerAndRefusalsThroughTheBridge) {
  desktop::testing::TempFolder dir("opener");
  const fs::path opened = dir / "opened.txt";
  const fs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened.string() << "'\n";
  ::chmod(opener.c_str(), 0755);
  ::setenv("PATH", (dir.path().string() + ":" + std::getenv("PATH")).c_str(), 1);

  GuiApp g;
  use_commands(g);
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    Framework& f = *a.framework();
    // A mebibyte goes onto the X clipboard; one byte more is refused.
    EXPECT_EQ(evaluate(f, "return await window.test.invoke('copy_text', {text: 'é'.repeat(524288)});"), "true");
    const auto [code, text] = run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text.size(), 1'048'576u);
    EXPECT_EQ(text.substr(0, 4), "éé");
    EXPECT_EQ(evaluate(f, "return await window.test.invoke('copy_text', {text: 'x'.repeat(1048577)});"), "false");

    // The opener gets the address as its only argument.
    EXPECT_EQ(evaluate(f, "return await window.test.invoke('open_url', {url: 'https://kivora.example/a b'});"),
              "false");
    EXPECT_EQ(evaluate(f, "return await window.test.invoke('open_url', {url: 'https://kivora.example/help?x=1&y=2'});"),
              "true");
    ASSERT_TRUE(wait_for_line(opened, "1|https://kivora.example/help?x=1&y=2"));
    EXPECT_EQ(count_lines(opened, "|https://kivora.example/a b"), 0);

    // Commands refuse what they cannot decode, and the page goes on.
    EXPECT_EQ(evaluate(f, "try { await window.test.invoke('connect', {}); return 'answered'; } "
                          "catch (e) { return String(e.message ?? e); }"),
              R"("connect: missing argument \"id\"")");
    EXPECT_EQ(evaluate(f, "return await window.test.invoke('get_state', {});"), "null");
    // The page cannot leave our scheme, nor fetch from elsewhere.
    EXPECT_EQ(evaluate(f, "try { await fetch('https://kivora.example/'); return 'fetched'; } catch (e) { return 'refused'; }"),
              R"("refused")");
    EXPECT_EQ(evaluate(f, "location.href = 'https://kivora.example/'; return 1;"), "1");
    EXPECT_EQ(evaluate(f, "return location.href;"), R"("sidewell://app/index.html")");
  });
  const std::string log = [&] {
    std::string all;
    for (const auto& line : g.engine->log) all += line + "\n";
    return all;
  }();
  EXPECT_NE(log.find("ui: cannot copy to the clipboard: the text is longer than 1048576 bytes"), std::string::npos);
  EXPECT_NE(log.find("ui: open_url refused an address that is not an https:// link"), std::string::npos);
}

// The page reloads while the engine sends notification after notification:
// the old page got some, the new one the rest (held while it loaded, then
// sent), each once and in order.
TEST(GuiCommandsTest, AReloadDuringNotificationsLosesNoneAndKeepsTheirOrder) {
  GuiApp g;
  use_commands(g);
  constexpr int kSent = 200;
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    Framework& f = *a.framework();
    ASSERT_EQ(evaluate(f, "return (await test.invoke('ready')).length;"), "0");
    // 100 before the reload is asked for, 10 once the new page has loaded
    // but is not ready yet (fewer than the 16 the gate holds), the rest once
    // it is ready.
    std::promise<void> loaded_again, held_sent, ready_again;
    auto sent_while_loading = held_sent.get_future();
    std::jthread engine([&, loaded = loaded_again.get_future(), again = ready_again.get_future()] {
      for (int i = 0; i < kSent; ++i) {
        if (i == 100) {
          f.post([&f] { f.reload_page(); });
          loaded.wait();
        }
        if (i == 110) {
          held_sent.set_value();
          again.wait();
        }
        host_app::view::NotificationView n;
        n.kind = "paired";
        n.title = std::to_string(i);
        a.app()->on_engine_event(engine::NotificationEvent{n});
      }
    });
    // A failed step below still lets the thread finish.
    struct Release {
      std::promise<void>& p;
      ~Release() {
        try {
          p.set_value();
        } catch (const std::future_error&) {
        }
      }
    } release_loaded{loaded_again}, release_ready{ready_again};
    ASSERT_TRUE(d.wait_for("loaded", 2));
    const auto title_of = [](const json& text) {
      return std::stoi(json::parse(text.get<std::string>())["title"].get<std::string>());
    };
    // The old page's messages came before the new page's first: all it got.
    std::vector<int> titles;
    for (const auto& seen : d.calls("seen"))
      if (seen.args["event"] == "sw-notification") titles.push_back(title_of(seen.args["payload"]));
    const std::size_t before = titles.size();
    // The new page listens already, but only what its hand-shake gets and
    // what comes after it counts: what was sent meanwhile must be held.
    loaded_again.set_value();
    ASSERT_EQ(sent_while_loading.wait_for(kDeadline), std::future_status::ready);
    // The new page's hand-shake; what it is handed and what comes later,
    // in the order the page meets them.
    ASSERT_EQ(evaluate(f,
                       "window.got = [];"
                       "const held = await test.invoke('ready');"
                       "window.got.push(...held);"
                       "window.__sidewell.event.listen('sw-notification', (e) => window.got.push(e.payload));"
                       "return 1;"),
              "1");
    ready_again.set_value();
    engine.join();
    json after;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    do {
      after = json::parse(evaluate(f, "return window.got;"));
    } while (before + after.size() < kSent && std::chrono::steady_clock::now() < deadline);
    for (const auto& text : after) titles.push_back(title_of(text));
    std::vector<int> expected(kSent);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(titles, expected) << before << " before the reload";
  });
}

// What the program put on the clipboard stays there after its loop has
// ended: the session's clipboard manager took it over.
TEST(GuiCommandsTest, CopiedTextOutlivesTheProgram) {
  ClipboardManager manager;
  ASSERT_TRUE(manager.ready());
  const std::string text = "Diagnostics \xe2\x80\x94 KIVORA 0.1.2\nhttps://kivora.example/help";
  GuiApp g;
  use_commands(g);
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("loaded", 1));
    EXPECT_EQ(evaluate(*a.framework(), "return await test.invoke('copy_text', {text: " + json(text).dump() + "});"),
              "true");
  });
  EXPECT_EQ(manager.kept(), text);
  // Nothing in this process answers for the clipboard any more.
  const auto [code, out] = run({"timeout", "10", "xclip", "-o", "-selection", "clipboard"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, text);
}

// Three codes for one tablet within five seconds, as a device that asks
// again and again: the real page shows each code in its dialog and asks
// for the window each time, and the window comes forward once.
TEST(GuiCommandsTest, ThreePairingCodesFromOneDeviceBringTheWindowForwardOnce) {
  GuiApp g;
  g.options.page = nullptr;  // the real page, which asks for the window
  g.startup.launch.background = true;
  // Every call recorded, then answered by the page's commands.
  struct Recorded final : bridge::Dispatcher {
    Recorded(app::App& app, pool::Pool& pool, const commands::Hooks& hooks) : recorder(&pool), commands(app, pool, hooks) {}
    void dispatch(bridge::Call call, bridge::Reply reply) override {
      recorder.dispatch(bridge::Call{call.cmd, call.args}, bridge::Reply([](bridge::Answer) {}));
      commands.dispatch(std::move(call), std::move(reply));
    }
    RecordingDispatcher recorder;
    commands::Commands commands;
  };
  g.options.dispatcher = [made = g.made](app::App& app, pool::Pool& pool, const commands::Hooks& hooks) {
    auto d = std::make_unique<Recorded>(app, pool, hooks);
    *made = &d->recorder;
    return d;
  };
  g.run([&](Application& a, RecordingDispatcher& d) {
    ASSERT_TRUE(d.wait_for("ready", 1));
    Framework& f = *a.framework();
    const auto visible = [&] { return on_main(f, [&] { return gtk_widget_get_visible(f.window()) == TRUE; }); };
    ASSERT_FALSE(visible());
    const auto state = [](const char* code) {
      return json{{"hostName", "Mac"},
                  {"engine", {{"state", "ready"}, {"mode", "extend"}, {"line", ""}}},
                  {"session", {{"state", "idle"}, {"line", ""}, {"canDisconnect", false}}},
                  {"devices", json::array()},
                  {"inputAllowed", true},
                  {"pairing", {{"code", code}, {"forDevice", "Test Pad"}}},
                  {"paired", json::array()}}
          .dump();
    };
    const char* codes[] = {"111 111", "222 222", "333 333"};
    for (std::size_t i = 0; i < std::size(codes); ++i) {
      a.app()->publish_state(state(codes[i]));
      ASSERT_TRUE(d.wait_for("show_window", i + 1)) << codes[i];
      // The dialog shows this code.
      const std::string shown = evaluate(f, "return document.body.innerText.includes(" + json(codes[i]).dump() + ");");
      EXPECT_EQ(shown, "true") << codes[i];
      // The first brought the window forward; the user puts it away again.
      if (i == 0) {
        EXPECT_TRUE(visible());
        on_main(f, [&] { gtk_window_close(GTK_WINDOW(f.window())); });
      }
      EXPECT_EQ(visible(), false) << codes[i];
    }
  });
}

}  // namespace
}  // namespace desktop::gui::testing
