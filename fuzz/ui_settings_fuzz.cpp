// The window settings come from a file anyone may edit and from the page:
// whatever the file holds reads as settings the file format can write
// back unchanged, and whatever the page's decoder accepts is written and
// read back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/ui_settings.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using desktop::ui_settings::UiSettings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UiSettings read = UiSettings::parse(text);
  FUZZ_CHECK(desktop::ui_settings::is_language(read.language));
  FUZZ_CHECK(UiSettings::parse(read.text()) == read);

  const auto page = UiSettings::parse_page(text);
  if (!page.ok()) {
    FUZZ_CHECK(page.error().starts_with("settings: "));
    return 0;
  }
  if (desktop::ui_settings::is_language(page->language)) FUZZ_CHECK(UiSettings::parse(page->text()) == *page);
  const auto again = UiSettings::parse_page(page->to_json().dump());
  FUZZ_CHECK(again.ok() && *again == *page);
  return 0;
}
