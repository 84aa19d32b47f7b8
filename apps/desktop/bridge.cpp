#include "desktop/bridge.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "desktop/text.hpp"

namespace desktop::bridge {
namespace {

using nlohmann::json;

constexpr std::size_t kQuotedChars = 64;

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parser_text(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Whether arrays and objects nest more than kMaxDepth deep, brackets in
// strings not counted. Not a parser: what is not JSON the parser refuses.
bool too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

// A version that is not 1, in words that never walk into a value.
std::string version_words(const json& v) {
  if (v.is_structured()) return fmt::format("of type {}", v.type_name());
  // A scalar writes without recursion; a long text is cut.
  return std::string(text::first_chars(v.dump(-1, ' ', false, json::error_handler_t::replace), kQuotedChars));
}

}  // namespace

base::Result<nlohmann::json, StrictError> parse_strict(std::string_view text) {
  if (too_deep(text)) return base::Err{StrictError{StrictError::Kind::TooDeep, ""}};
  // The keys seen in each object open around the parser's position:
  // nlohmann keeps the last of a repeated key silently otherwise.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: open.pop_back(); break;
      case json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, watch);
  } catch (const json::exception& e) {
    return base::Err{StrictError{StrictError::Kind::NotJson, parser_text(e)}};
  }
  if (repeated) return base::Err{StrictError{StrictError::Kind::RepeatedKey, std::move(*repeated)}};
  return doc;
}

base::Result<Call, std::string> decode(std::string_view message) {
  if (message.size() > kMaxMessageBytes)
    return base::Err{fmt::format("bridge message is longer than {} bytes", kMaxMessageBytes)};
  if (!base::utf8::is_valid(message)) return base::Err{std::string("bridge message is not valid UTF-8")};
  auto parsed = parse_strict(message);
  if (!parsed.ok()) {
    switch (parsed.error().kind) {
      case StrictError::Kind::RepeatedKey:
        return base::Err{fmt::format("bridge message repeats the key {}",
                                     base::quoted(parsed.error().text, kQuotedChars))};
      case StrictError::Kind::TooDeep:
        return base::Err{fmt::format("bridge message is nested more than {} deep", kMaxDepth)};
      case StrictError::Kind::NotJson: break;
    }
    return base::Err{fmt::format("bridge message is not JSON: {}", parsed.error().text)};
  }
  json doc = std::move(parsed).value();
  if (!doc.is_object()) return base::Err{std::string("bridge message is not a JSON object")};

  const auto v = doc.find("v");
  if (v == doc.end()) return base::Err{std::string("bridge message has no version")};
  if (!v->is_number_integer() || *v != 1)
    return base::Err{fmt::format("bridge message version {} is not supported", version_words(*v))};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != "v" && it.key() != "cmd" && it.key() != "args")
      return base::Err{fmt::format("bridge message has an unknown key {}", base::quoted(it.key(), kQuotedChars))};
  }
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string())
    return base::Err{std::string("bridge message has no command name")};
  const auto args = doc.find("args");
  if (args == doc.end() || !args->is_object())
    return base::Err{std::string("bridge message arguments are not an object")};
  return Call{cmd->get<std::string>(), std::move(*args)};
}

Reply::Reply(Deliver deliver) : deliver_(std::make_unique<Deliver>(std::move(deliver))) {}

Reply::~Reply() {
  if (deliver_) finish(base::Err{std::string("the command gave no answer")});
}

void Reply::answer(const nlohmann::json& value) {
  finish(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Reply::answer_ordered(const nlohmann::ordered_json& value) {
  finish(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Reply::reject(std::string text) { finish(base::Err{std::move(text)}); }

void Reply::finish(Answer answer) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  if (*deliver) (*deliver)(std::move(answer));
}

void NoCommands::dispatch(Call call, Reply reply) { reply.reject(not_found(call.cmd)); }

std::string not_found(std::string_view cmd) {
  return fmt::format("command {} not found", base::quoted(cmd, kQuotedChars));
}

std::string internal_error(std::string_view cmd) { return fmt::format("{}: internal error", cmd); }

std::string internal_error_line(std::string_view cmd, std::exception_ptr thrown) {
  std::string what = "an unknown exception";
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return fmt::format("ui: {} ({})", internal_error(cmd), what);
}

}  // namespace desktop::bridge
