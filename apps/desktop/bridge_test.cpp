/*
 * Runs the bridge's decoding and answering code without a window or a page. Tables of messages go
 * through `decode`, and each result is compared with the expected call or the refusal's text.
 * Messages built right at the limits of size and nesting show on which side of the edge they fall.
 * Replies get a delivery function that stores what it is handed, so a test can see how many
 * answers arrived and in what order.
 */
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include "base/gcc_false_positive.hpp"

namespace desktop::bridge {
namespace {

using nlohmann::json;

TEST(BridgeTest, DecodesEnvelopes) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<Call> call;
    // Without a `call` the case must be refused; the text is left "" for messages that decode.
    std::string refusal;  // a prefix, when refused
  };
  // Version 1.0 is refused although it equals 1 as a number, so the check goes by more than the
  // value. In the cut version text, the opening quote and 63 of the 100 x's are left, 64
  // characters in all, and the closing quote is lost.
  const Case cases[] = {
      {"a call", R"({"v":1,"cmd":"connect","args":{"id":"connect:net:00"}})",
       Call{"connect", json{{"id", "connect:net:00"}}}, ""},
      {"keys in any order, empty args", R"({"args":{},"cmd":"ready","v":1})", Call{"ready", json::object()}, ""},
      {"JSON white space", " {\n\"v\" : 1 , \"cmd\":\"x\",\"args\":{ } }\t", Call{"x", json::object()}, ""},
      {"version 2", R"({"v":2,"cmd":"ready","args":{}})", std::nullopt,
       "bridge message version 2 is not supported"},
      {"version 1.0", R"({"v":1.0,"cmd":"ready","args":{}})", std::nullopt,
       "bridge message version 1.0 is not supported"},
      {"version as text", R"({"v":"1","cmd":"ready","args":{}})", std::nullopt,
       "bridge message version \"1\" is not supported"},
      {"a long version text is cut", R"({"v":")" + std::string(100, 'x') + R"(","cmd":"ready","args":{}})",
       std::nullopt, "bridge message version \"" + std::string(63, 'x') + " is not supported"},
      {"version as a list", R"({"v":[1],"cmd":"ready","args":{}})", std::nullopt,
       "bridge message version of type array is not supported"},
      {"version as an object", R"({"v":{"v":1},"cmd":"ready","args":{}})", std::nullopt,
       "bridge message version of type object is not supported"},
      {"version null", R"({"v":null,"cmd":"ready","args":{}})", std::nullopt,
       "bridge message version null is not supported"},
      {"no version", R"({"cmd":"ready","args":{}})", std::nullopt, "bridge message has no version"},
      {"no command", R"({"v":1,"args":{}})", std::nullopt, "bridge message has no command name"},
      {"a command that is not text", R"({"v":1,"cmd":7,"args":{}})", std::nullopt,
       "bridge message has no command name"},
      {"arguments as a list", R"({"v":1,"cmd":"x","args":[]})", std::nullopt,
       "bridge message arguments are not an object"},
      {"no arguments", R"({"v":1,"cmd":"x"})", std::nullopt, "bridge message arguments are not an object"},
      {"an extra key", R"({"v":1,"cmd":"x","args":{},"id":3})", std::nullopt,
       "bridge message has an unknown key \"id\""},
      {"a repeated key at the top", R"({"v":1,"cmd":"x","cmd":"y","args":{}})", std::nullopt,
       "bridge message repeats the key \"cmd\""},
      {"a repeated key deep in the arguments", R"({"v":1,"cmd":"x","args":{"a":[{"b":1,"b":2}]}})", std::nullopt,
       "bridge message repeats the key \"b\""},
      {"the same key in sibling objects is fine", R"({"v":1,"cmd":"x","args":{"a":{"k":1},"b":{"k":2}}})",
       Call{"x", json{{"a", {{"k", 1}}}, {"b", {{"k", 2}}}}}, ""},
      {"not JSON", "{\"v\":1,", std::nullopt, "bridge message is not JSON: "},
      {"a trailing comma", R"({"v":1,"cmd":"x","args":{},})", std::nullopt, "bridge message is not JSON: "},
      {"a comment", "{\"v\":1,/* c */\"cmd\":\"x\",\"args\":{}}", std::nullopt, "bridge message is not JSON: "},
      {"two documents", R"({"v":1,"cmd":"x","args":{}} {})", std::nullopt, "bridge message is not JSON: "},
      {"a list", "[1]", std::nullopt, "bridge message is not a JSON object"},
      {"invalid UTF-8", "{\"v\":1,\"cmd\":\"\xff\",\"args\":{}}", std::nullopt, "bridge message is not valid UTF-8"},
      {"an escaped lone surrogate", R"({"v":1,"cmd":"\ud800","args":{}})", std::nullopt,
       "bridge message is not JSON: "},
      {"empty", "", std::nullopt, "bridge message is not JSON: "},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.message);
    if (c.call) {
      // ASSERT leaves the whole test at the first wrong case, which keeps the dereference below
      // from touching a refused result. The streamed `error()` is evaluated just when the check
      // fails, that is, when there is an error to read.
      ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.call) << c.name;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_TRUE(decoded.error().starts_with(c.refusal)) << c.name << ": " << decoded.error();
      // A refusal ending in ": " goes on with the JSON parser's own words, so only its start is
      // compared. The others must match in full, which catches extra text that the prefix check
      // would let through.
      if (!c.refusal.ends_with(": ")) {
        EXPECT_EQ(decoded.error(), c.refusal) << c.name;
      }
    }
  }
}

TEST(BridgeTest, TheSizeLimitIsEightMebibytes) {
  const std::string head = R"({"v":1,"cmd":"log_line","args":{"line":")", tail = R"("}})";
  // The filler is the limit less the two ends, so the whole message is exactly 8,388,608 bytes.
  // The byte inserted later lands inside the string: the message stays good JSON, and its length
  // alone can get it refused.
  std::string at_limit = head + std::string(kMaxMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kMaxMessageBytes);
  EXPECT_TRUE(decode(at_limit).ok());
  // A one-letter text written into a std::string is read as an overlapping copy.
  SW_GCC_FALSE_POSITIVE("-Wrestrict")
  at_limit.insert(head.size(), "x");
  SW_GCC_FALSE_POSITIVE_END
  const auto over = decode(at_limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "bridge message is longer than 8388608 bytes");
}

// Nesting is counted before anything walks the value (a 200 KB message
// once took the main thread's stack): the envelope and its arguments
// count, brackets inside strings do not.
TEST(BridgeTest, DeepNestingIsRefusedBeforeItIsWalked) {
  // Gives `depth` lists inside one another: nested(2) is "[[]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep = "bridge message is nested more than 64 deep";
  struct Case {
    const char* name;
    std::string message;
    std::string refusal;  // empty when decoded
  };
  // The envelope is level 1 and `args` level 2, so 62 lists make 64 and pass, while 63 make 65 and
  // fail. The 70 bare braces and the unclosed lists are not JSON at all; that they are refused as
  // too deep shows the depth check coming before the parser. The string case begins with an
  // escaped quote, so a scan that took it for the string's end would count the 100 brackets.
  const Case cases[] = {
      {"a version 200,000 deep", R"({"v":)" + nested(200000) + R"(,"cmd":"x","args":{}})", too_deep},
      {"arguments 200,000 deep", R"({"v":1,"cmd":"x","args":{"a":)" + nested(200000) + "}}", too_deep},
      {"an object of objects", R"({"v":1,"cmd":"x","args":)" + std::string(70, '{') + std::string(70, '}') + "}",
       too_deep},
      {"64 deep in all", R"({"v":1,"cmd":"x","args":{"a":)" + nested(62) + "}}", ""},
      {"65 deep in all", R"({"v":1,"cmd":"x","args":{"a":)" + nested(63) + "}}", too_deep},
      {"brackets in a string", R"({"v":1,"cmd":"x","args":{"a":"\")" + std::string(100, '[') + R"("}})", ""},
      {"deep but broken", R"({"v":1,"cmd":"x","args":{"a":)" + std::string(100, '[') + "}}", too_deep},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.message);
    if (c.refusal.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error(), c.refusal) << c.name;
    }
  }
}

TEST(BridgeTest, AReplyAnswersOnce) {
  // Each block below destroys its Reply at its end, so the order of the blocks fixes the indexes
  // checked at the end of the test.
  std::vector<Answer> got;
  {
    Reply reply([&](Answer a) { got.push_back(std::move(a)); });
    reply.answer(json{{"kind", "paired"}, {"text", "a\"b"}});
    reply.reject("too late");
  }
  {
    Reply reply([&](Answer a) { got.push_back(std::move(a)); });
    reply.reject("no engine");
  }
  { Reply dropped([&](Answer a) { got.push_back(std::move(a)); }); }
  {
    Reply reply([&](Answer a) { got.push_back(std::move(a)); });
    // The move takes the delivery function along. The emptied `reply` must stay silent when it is
    // destroyed, or a fifth entry would appear.
    Reply moved(std::move(reply));
    moved.answer(nullptr);
  }
  // Four Replies give four entries: "too late" came second and added none.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(*got[0], R"({"kind":"paired","text":"a\"b"})");
  EXPECT_EQ(got[1].error(), "no engine");
  EXPECT_EQ(got[2].error(), "the command gave no answer");
  EXPECT_EQ(*got[3], "null");
}

TEST(BridgeTest, NoCommandsRefusesEveryCall) {
  NoCommands none;
  std::optional<Answer> got;
  // The temporary Reply is gone by the end of this statement, so `got` is filled by then even if
  // `dispatch` merely dropped it.
  none.dispatch(Call{"Connect \"x\"", json::object()}, Reply([&](Answer a) { got = std::move(a); }));
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error(), R"(command "Connect \"x\"" not found)");
}

}  // namespace
}  // namespace desktop::bridge
