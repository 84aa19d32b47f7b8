#include "desktop/links.hpp"

#include "base/utf8.hpp"

namespace desktop::links {

bool is_allowed_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme) || url.size() > kMaxUrlBytes) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  base::utf8::Cursor cursor(url);
  while (const auto c = cursor.next()) {
    // Bad UTF-8 is no address either.
    if (!c->valid || c->value == '\\' || base::utf8::is_control(c->value) || base::utf8::is_white_space(c->value))
      return false;
  }
  return true;
}

}  // namespace desktop::links
