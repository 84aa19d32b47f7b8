/*
 * Pins the exact text form_body produces and the verdict answer reaches for a status and body. The
 * form check compares whole encoded strings, so key order and escaping are fixed along with the
 * content. The answer checks run from one table whose rows hold a status, a body and the complete
 * Answer expected, message included.
 */
#include "usage_analytics/upload.hpp"

#include <gtest/gtest.h>

namespace usage_analytics {
namespace {

using nlohmann::json;
using Outcome = Answer::Outcome;

TEST(FormBody, EncodesTheBatchWithTokenAndIdentifier) {
  // An empty batch still yields a form: %5B%5D is the encoded empty array.
  EXPECT_EQ(form_body({}, "t", "d"), "data=%5B%5D");

  // The first event already carries a "token" of "old", which must give way to "tok". The second
  // has no properties, so its object holds just the two added keys. The value of "w" covers
  // escaping: the UTF-8 bytes of é become %C3%A9, ~ stays as it is, the space becomes %20 and the
  // plus sign %2B.
  const std::vector<QueuedEvent> batch = {
      {"app_opened", 7, json{{"time", 7}, {"token", "old"}, {"w", "\xC3\xA9~ +"}}},
      {"e", 8, json::object()},
  };
  // [{"event":"app_opened","properties":{"distinct_id":"id-1","time":7,"token":"tok","w":"é~ +"}},
  //  {"event":"e","properties":{"distinct_id":"id-1","token":"tok"}}]
  const std::string want =
      "data=%5B%7B%22event%22%3A%22app_opened%22%2C%22properties%22%3A%7B"
      "%22distinct_id%22%3A%22id-1%22%2C%22time%22%3A7%2C%22token%22%3A%22tok%22%2C"
      "%22w%22%3A%22%C3%A9~%20%2B%22%7D%7D%2C"
      "%7B%22event%22%3A%22e%22%2C%22properties%22%3A%7B%22distinct_id%22%3A%22id-1%22%2C"
      "%22token%22%3A%22tok%22%7D%7D%5D";
  EXPECT_EQ(form_body(batch, "tok", "id-1"), want);
}

TEST(AnswerOf, StatusAndBody) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    Answer want;
  };
  // The defaulted comparison covers message too, so rows expecting this or `again` also require an
  // empty message.
  const Answer accepted{Outcome::Accepted, {}};
  const Answer again{Outcome::SendAgain, {}};
  const auto refused = [](std::string m) { return Answer{Outcome::Refused, std::move(m)}; };
  const std::string long_error(250, 'x');
  // The status counts before the body: "1" is accepted under 200, refused under 400 and kept for a
  // later try under 429, 500 and 204. Within a 200, an integer status that fits a signed 64-bit
  // value settles the batch, while 9223372036854775808, 1.0 and 1e0 do not.
  const Case kCases[] = {
      {"trimmed one", 200, " 1\n", accepted},
      {"zero", 200, "0", refused("Mixpanel accepted no event of the batch")},
      {"status 1", 200, R"({"status":1,"error":null})", accepted},
      {"status 0 with error", 200, R"({"status":0,"error":"x"})",
       refused("Mixpanel refused the batch: x")},
      {"status 0 without error text", 200, R"({"status":0,"error":5})",
       refused("Mixpanel refused the batch: ")},
      {"negative status", 200, R"({"status":-3})", refused("Mixpanel refused the batch: ")},
      {"largest i64 status", 200, R"({"status":9223372036854775807})",
       refused("Mixpanel refused the batch: ")},
      {"status beyond i64", 200, R"({"status":9223372036854775808})", again},
      {"status 1.0", 200, R"({"status":1.0})", again},
      {"status 1e0", 200, R"({"status":1e0})", again},
      {"status as text", 200, R"({"status":"1"})", again},
      {"status true", 200, R"({"status":true})", again},
      {"no status", 200, "{}", again},
      {"not JSON", 200, "ok", again},
      {"JSON array", 200, "[1]", again},
      {"empty body", 200, "", again},
      {"invalid UTF-8 is replaced", 200, "\xFF", again},
      {"error cut to 200 characters", 200,
       R"({"status":0,"error":")" + long_error + "\"}",
       refused("Mixpanel refused the batch: " + std::string(200, 'x'))},
      {"characters, not bytes", 200,
       R"({"status":0,"error":")" + [] { std::string s; for (int i = 0; i < 201; ++i) s += "\xC3\xA9"; return s; }() + "\"}",
       refused("Mixpanel refused the batch: " + [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s; }())},
      {"400", 400, "1", refused("Mixpanel refused the batch (HTTP 400)")},
      {"401", 401, "", refused("Mixpanel refused the batch (HTTP 401)")},
      {"403", 403, "", refused("Mixpanel refused the batch (HTTP 403)")},
      {"413", 413, "", refused("Mixpanel refused the batch (HTTP 413)")},
      {"429", 429, "1", again},
      {"500", 500, "1", again},
      {"204", 204, "1", again},
      {"302", 302, "", again},
      {"404", 404, "", again},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(answer(c.status, base::as_bytes(c.body)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace usage_analytics
