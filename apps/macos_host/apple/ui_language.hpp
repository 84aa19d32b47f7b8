#pragma once
// The user's preferred interface languages: the "AppleLanguages" list of
// the global user defaults when it holds any text, else NSLocale's list.
// No state; any thread.

#include <optional>
#include <string>
#include <vector>

#include "host_core/server.hpp"

namespace macos_host::apple::ui_language {

class SystemUiLanguages final : public host_core::server::UiLanguages {
 public:
  // Best first.
  std::vector<std::string> preferred() override;
};

// The computer's interface language as the host announces it; none when
// the user has no preferred language (or the first is not a language tag).
std::optional<host_core::server::HostLanguage> computer_language();

}  // namespace macos_host::apple::ui_language
