#include "desktop/sign_in.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "desktop/files.hpp"

namespace desktop::sign_in {
namespace {

namespace fs = std::filesystem;

// Far more than any launch agent; a bigger file is not one of ours.
constexpr std::size_t kMaxPlistBytes = 256 * 1024;

std::string_view skip_white_space(std::string_view text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r'))
    text.remove_prefix(1);
  return text;
}

// The path's meaningful parts: no empty ones from "//" or a trailing "/",
// no ".".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// The executable's name when the path is X.app/Contents/MacOS/name.
std::optional<std::string> bundle_executable(const fs::path& program) {
  const auto parts = components(program);
  if (parts.size() < 4) return std::nullopt;
  const std::string& bundle = parts[parts.size() - 4];
  if (parts[parts.size() - 2] != "MacOS" || parts[parts.size() - 3] != "Contents") return std::nullopt;
  if (fs::path(bundle).extension() != ".app") return std::nullopt;
  return parts.back();
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> launch_agent_program(std::string_view plist) {
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  const auto key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view rest = skip_white_space(plist.substr(key + kKey.size()));
  if (!rest.starts_with("<array>")) return std::nullopt;
  rest = skip_white_space(rest.substr(7));
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  const auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view raw = rest.substr(0, end);

  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (raw.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

bool starts_this_app(const fs::path& old_program, const fs::path& program) {
  if (same_path(old_program, program)) return true;
  const auto old_name = bundle_executable(old_program);
  return old_name && old_name == bundle_executable(program);
}

// ---- FileRunKey ----

base::Result<std::optional<std::string>, std::string> FileRunKey::get() {
  auto text = base::read_file(path_, kMaxPlistBytes);
  if (!text.ok()) {
    if (text.error().kind == base::IoKind::NotFound) return std::optional<std::string>();
    return base::Err{fmt::format("{}: {}", path_.string(), text.error().text)};
  }
  if (!base::utf8::is_valid(*text)) return base::Err{fmt::format("{} is not UTF-8 text", path_.string())};
  return std::optional<std::string>(std::string(base::utf8::trim_white_space(*text)));
}

base::Result<void, std::string> FileRunKey::set(std::string_view text, const base::FolderNotFlushed& not_flushed) {
  if (auto written = files::write_replacing(path_, base::as_bytes(text), not_flushed); !written.ok())
    return base::Err{written.error().text};
  return base::ok;
}

base::Result<void, std::string> FileRunKey::remove() {
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Err{ec.message()};
  return base::ok;
}

// ---- LaunchAgentKey ----

LaunchAgentKey::LaunchAgentKey(fs::path home, std::string label, std::vector<std::string> others)
    : home_(std::move(home)), others_(std::move(others)), current_(file(home_, label)) {}

fs::path LaunchAgentKey::file(const fs::path& home, std::string_view label) {
  return home / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
}

base::Result<void, std::string> LaunchAgentKey::set(std::string_view text,
                                                    const base::FolderNotFlushed& not_flushed) {
  if (auto written = current_.set(text, not_flushed); !written.ok()) return written;
  const auto program = launch_agent_program(text);
  if (!program) return base::ok;
  for (const auto& other : others_) {
    FileRunKey old(file(home_, other));
    const auto stored = old.get();
    if (!stored.ok() || !*stored) continue;
    const auto old_program = launch_agent_program(**stored);
    if (old_program && starts_this_app(*old_program, *program)) (void)old.remove();
  }
  return base::ok;
}

// ---- Entry ----

std::string Entry::text(const fs::path& program) const {
  const std::string l = xml_escape(label);
  const std::string p = xml_escape(base::utf8::to_valid(program.string()));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{0}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{1}</string>\n"
      "\t\t<string>--background</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<string>{0}</string>\n"
      "</dict>\n"
      "</plist>\n",
      l, p);
}

bool Entry::starts(const std::optional<std::string>& stored, const fs::path& program) {
  if (!stored) return false;
  const auto stored_program = launch_agent_program(*stored);
  return stored_program && same_path(*stored_program, program);
}

// ---- StartAtSignIn ----

bool StartAtSignIn::is_enabled() const {
  const auto stored = key_->get();
  return stored.ok() && Entry::starts(*stored, program_);
}

base::Result<void, std::string> StartAtSignIn::set_enabled(bool on, const base::FolderNotFlushed& not_flushed) const {
  if (!on) return key_->remove();
  if (base::utf8::to_valid(program_.string()).find("/AppTranslocation/") != std::string::npos)
    return base::Err{std::string(kTranslocated)};
  return key_->set(entry_.text(program_), not_flushed);
}

}  // namespace desktop::sign_in
