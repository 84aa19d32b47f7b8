#include "desktop/startup_message.hpp"

#include "base/utf8.hpp"

namespace desktop::startup_message {

std::string text(std::string_view message) {
  const std::string_view trimmed = base::utf8::trim_white_space(message);
  std::string out(kFixedText);
  if (!trimmed.empty()) {
    out += "\n\n";
    out += trimmed;
  }
  return out;
}

}  // namespace desktop::startup_message
