#include "desktop/platform/mac_http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace desktop::platform::mac_http {
namespace {

using ::account::http::HttpError;
using ::account::http::Response;

constexpr std::string_view kScheme = "https://";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global set-up is not thread-safe: done once, before any handle.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

HttpError curl_error(CURLcode code) { return HttpError::network(curl_easy_strerror(code)); }

HttpError too_long() { return HttpError::network("the answer is too long"); }

// A header line must stay one line: a CR, LF or NUL would let a value
// smuggle in a header of its own.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7F) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool append(List& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// A header whose value is empty is written "Name;": libcurl reads "Name:"
// as "drop this header".
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

struct Sink {
  ::account::http::Response response;
  bool over_limit = false;
};

// libcurl 7.88 checks its size limit only against a declared length, so the
// bytes are counted here too.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (n > kMaxAnswerBytes - sink->response.body.size()) {
    sink->over_limit = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->response.body.insert(sink->response.body.end(), data, data + n);
  return n;
}

base::Result<Response, HttpError> exchange(const MacHttp::Options& options, const ::account::http::Request& request) {
  if (!request.url.starts_with(kScheme)) return base::Err{HttpError::network("only https:// addresses are sent")};
  if (const CURLcode code = global_init(); code != CURLE_OK) return base::Err{curl_error(code)};
  Easy easy(curl_easy_init());
  if (!easy) return base::Err{curl_error(CURLE_FAILED_INIT)};

  List headers;
  if (!valid_header("Content-Type", request.content_type)) return base::Err{curl_error(CURLE_BAD_FUNCTION_ARGUMENT)};
  if (!append(headers, header_line("Content-Type", request.content_type))) return base::Err{curl_error(CURLE_OUT_OF_MEMORY)};
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value)) return base::Err{curl_error(CURLE_BAD_FUNCTION_ARGUMENT)};
    if (!append(headers, header_line(name, value))) return base::Err{curl_error(CURLE_OUT_OF_MEMORY)};
  }
  List routes;
  for (const auto& route : options.connect_to) {
    if (!append(routes, route)) return base::Err{curl_error(CURLE_OUT_OF_MEMORY)};
  }

  Sink sink;
  static const char kEmpty[] = "";
  const char* body = request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data());
  CURL* h = easy.get();
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  set(CURLOPT_POSTFIELDS, body);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  set(CURLOPT_WRITEFUNCTION, &write_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (routes) {
    set(CURLOPT_CONNECT_TO, routes.get());
    set(CURLOPT_NOPROXY, "*");
  }
  if (code != CURLE_OK) return base::Err{curl_error(code)};

  code = curl_easy_perform(h);
  if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) return base::Err{too_long()};
  if (code != CURLE_OK) return base::Err{curl_error(code)};
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 0 || status > 65535)
    return base::Err{curl_error(CURLE_WEIRD_SERVER_REPLY)};
  sink.response.status = static_cast<std::uint16_t>(status);
  return std::move(sink.response);
}

}  // namespace

base::Result<Response, HttpError> MacHttp::post(const ::account::http::Request& request) {
  auto answer = exchange(options_, request);
  // The calling thread's OpenSSL state (random generators, error queue) goes
  // with the call too, so a thread that ends soon after, as a detached
  // worker does, has nothing left to free as it exits.
  OPENSSL_thread_stop();
  return answer;
}

}  // namespace desktop::platform::mac_http
