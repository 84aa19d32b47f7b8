#include "host_app/update.hpp"

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "host_app/profiles.hpp"

namespace host_app::update {
namespace {

constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kMaxAtDigits = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of the first line whose key is `key`; none when no line has it.
std::optional<std::string_view> value_of(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = base::utf8::trim_white_space(line);  // takes a "\r" before the "\n" too
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::utf8::trim_white_space(line.substr(0, eq)) == key) {
      return base::utf8::trim_white_space(line.substr(eq + 1));
    }
  }
  return std::nullopt;
}

bool is_digit_run(std::string_view run) {
  if (run.empty()) return false;
  for (const char c : run) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

bool is_version(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return false;
  for (const char c : text) {
    if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-' && c != '+') return false;
  }
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  const std::size_t first = core.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = core.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return is_digit_run(core.substr(0, first)) && is_digit_run(core.substr(first + 1, second - first - 1)) &&
         is_digit_run(core.substr(second + 1));  // a third dot fails here
}

std::optional<StartedUpdate> StartedUpdate::load(const std::filesystem::path& path) {
  auto bytes = base::read_file(path, kMaxMarkerBytes);
  if (!bytes.ok() || !base::utf8::is_valid(*bytes)) return std::nullopt;
  return parse(*bytes);
}

std::optional<StartedUpdate> StartedUpdate::parse(std::string_view text) {
  const auto from = value_of(text, "from");
  if (!from || !is_version(*from)) return std::nullopt;
  const auto to = value_of(text, "to");
  if (!to || !is_version(*to)) return std::nullopt;
  const auto at_text = value_of(text, "at");
  if (!at_text) return std::nullopt;
  const auto at = at_text->size() <= kMaxAtDigits ? profiles::parse_digits(*at_text) : std::nullopt;
  if (!at) return std::nullopt;
  return StartedUpdate{std::string(*from), std::string(*to), *at};
}

std::optional<StartResult> result_at_start(const StartedUpdate& started, std::string_view running) {
  if (running == started.to) return StartResult{StartResult::Kind::Updated, started.to};
  if (running == started.from) return StartResult{StartResult::Kind::NotInstalled, started.to};
  return std::nullopt;
}

}  // namespace host_app::update
