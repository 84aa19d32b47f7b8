#pragma once
// The page on our own scheme: sidewell://app/ serves the page's files from
// the resource bundle (or, in tests, from a given set), every response with
// the page's content security policy as a header. The scheme is secure and
// CORS-enabled, so the page's module script (crossorigin) loads from it.
//
// Main thread: WebKit calls the scheme handler there.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace desktop::gui::page {

inline constexpr std::string_view kScheme = "sidewell";
inline constexpr std::string_view kOrigin = "sidewell://app";
inline constexpr std::string_view kStartUri = "sidewell://app/index.html";
inline constexpr std::string_view kBundlePrefix = "/com/farrowgate/kivora";

// The page's files by path ("/index.html").
class Files {
 public:
  virtual ~Files() = default;
  // The file's bytes (a new reference), or none.
  virtual GBytes* find(std::string_view path) const = 0;
};

// The resource bundle compiled into the program.
GResource* bundle();
// A file of the bundle outside the page ("bridge.js"); empty when missing.
std::string bundle_text(std::string_view name);
// The page's files from the bundle.
std::shared_ptr<const Files> bundled_page();
// Files from memory, for test pages.
std::shared_ptr<const Files> page_of(std::map<std::string, std::string> files);

std::string_view mime_type(std::string_view path);
// Whether `uri` is a page of ours: sidewell://app/ and a path.
bool is_own(std::string_view uri);

// Registers the scheme on `context`, serving `files` with `csp`.
void serve(WebKitWebContext* context, std::shared_ptr<const Files> files, std::string csp);

}  // namespace desktop::gui::page
