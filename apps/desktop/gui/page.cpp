#include "desktop/gui/page.hpp"

#include <fmt/format.h>

#include <string>

extern "C" {
GResource* sidewell_bundle_get_resource(void);
void sidewell_bundle_register_resource(void);
}

namespace desktop::gui::page {
namespace {

class BundledPage final : public Files {
 public:
  GBytes* find(std::string_view path) const override {
    const std::string name = fmt::format("{}/page{}", kBundlePrefix, path);
    return g_resource_lookup_data(bundle(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
};

class MemoryPage final : public Files {
 public:
  explicit MemoryPage(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  GBytes* find(std::string_view path) const override {
    const auto it = files_.find(std::string(path));
    if (it == files_.end()) return nullptr;
    return g_bytes_new_static(it->second.data(), it->second.size());
  }

 private:
  const std::map<std::string, std::string> files_;
};

struct Served {
  std::shared_ptr<const Files> files;
  std::string csp;
};

void respond(WebKitURISchemeRequest* request, GBytes* bytes, int status, std::string_view mime, const Served& served) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", served.csp.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Set whole: the headers replace any set before, the type included.
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void handle(WebKitURISchemeRequest* request, gpointer data) {
  const auto& served = *static_cast<const Served*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = is_own(uri) ? served.files->find(path) : nullptr;
  if (bytes == nullptr) {
    static constexpr std::string_view kMissing = "not found";
    GBytes* missing = g_bytes_new_static(kMissing.data(), kMissing.size());
    respond(request, missing, 404, "text/plain; charset=utf-8", served);
    g_bytes_unref(missing);
    return;
  }
  respond(request, bytes, 200, mime_type(path), served);
  g_bytes_unref(bytes);
}

}  // namespace

GResource* bundle() {
  static GResource* const resource = [] {
    sidewell_bundle_register_resource();
    return sidewell_bundle_get_resource();
  }();
  return resource;
}

std::string bundle_text(std::string_view name) {
  const std::string path = fmt::format("{}/{}", kBundlePrefix, name);
  GBytes* bytes = g_resource_lookup_data(bundle(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

std::shared_ptr<const Files> bundled_page() { return std::make_shared<BundledPage>(); }

std::shared_ptr<const Files> page_of(std::map<std::string, std::string> files) {
  return std::make_shared<MemoryPage>(std::move(files));
}

std::string_view mime_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool is_own(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.size() > kOrigin.size() && uri[kOrigin.size()] == '/';
}

void serve(WebKitWebContext* context, std::shared_ptr<const Files> files, std::string csp) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), handle, new Served{std::move(files), std::move(csp)},
      [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace desktop::gui::page
