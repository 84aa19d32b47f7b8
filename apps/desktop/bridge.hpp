#pragma once
// The native end of the page bridge. The page posts each command as one
// text, JSON.stringify({v: 1, cmd, args}), to the reply handler "sidewell",
// and gets one answer: JSON text, or an error text that rejects the call.
// `decode` checks an envelope strictly; the Dispatcher behind it runs the
// command.
//
// Threads: `decode` anywhere. `Dispatcher::dispatch` on the main thread; a
// Reply may be completed later from any thread (the GUI hands the answer
// back on the main thread).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace desktop::bridge {

inline constexpr std::string_view kHandlerName = "sidewell";
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;
// Arrays and objects inside one another, the envelope's own included: the
// page nests a few; the limit keeps every later walk of a value shallow.
inline constexpr std::size_t kMaxDepth = 64;

struct Call {
  std::string cmd;
  nlohmann::json args;  // always an object

  bool operator==(const Call&) const = default;
};

// Why a text is not strict JSON: the parser's message, the first key that
// an object repeats (at any depth), or arrays and objects nested more than
// kMaxDepth deep (found before the parser runs).
struct StrictError {
  enum class Kind : std::uint8_t { NotJson, RepeatedKey, TooDeep };
  Kind kind = Kind::NotJson;
  std::string text;  // the message, the repeated key, or "" when too deep
};
base::Result<nlohmann::json, StrictError> parse_strict(std::string_view text);

// The call in `message`: at most 8 MiB of valid UTF-8, strict JSON nested
// at most kMaxDepth deep without a repeated key at any depth, an object of
// exactly "v" 1, "cmd" a string and "args" an object. Otherwise the
// refusal's text ("bridge message version 2 is not supported"); a bad
// version is named by its type unless it is a number, text, true, false or
// null.
base::Result<Call, std::string> decode(std::string_view message);

// A call's answer: the answer's JSON text, or the error text.
using Answer = base::Result<std::string, std::string>;

// The one answer a call gets. Answering twice keeps the first; a Reply
// dropped unanswered rejects the call, so the page never waits for ever.
class Reply {
 public:
  using Deliver = std::function<void(Answer answer)>;
  explicit Reply(Deliver deliver);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(const nlohmann::json& value);  // written as compact JSON text
  void answer_ordered(const nlohmann::ordered_json& value);  // keys in their order
  void reject(std::string text);

 private:
  void finish(Answer answer);
  std::unique_ptr<Deliver> deliver_;  // none once answered
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void dispatch(Call call, Reply reply) = 0;
};

// Knows no command: every call is refused as not found.
class NoCommands final : public Dispatcher {
 public:
  void dispatch(Call call, Reply reply) override;
};

// `command "{name}" not found`, the name quoted and escaped.
std::string not_found(std::string_view cmd);

// A call whose command threw: its rejection ("ready: internal error"), and
// the log line saying what was thrown ("ui: ready: internal error (boom)",
// "an unknown exception" for one that is no std::exception).
std::string internal_error(std::string_view cmd);
std::string internal_error_line(std::string_view cmd, std::exception_ptr thrown);

}  // namespace desktop::bridge
