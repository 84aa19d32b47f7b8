// The page's commands through the real bridge, the real window framework
// and the session's real services: the notification server (a recording
// one on the private bus), the X clipboard (read back by xclip) and the
// opener (a recording xdg-open first on PATH).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "desktop/commands.hpp"
#include "desktop/gui/gui_test_support.hpp"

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

}  // namespace
}  // namespace desktop::gui::testing
