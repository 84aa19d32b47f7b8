#pragma once
// Start at sign-in: a per-user launch agent, a property list in
// ~/Library/LaunchAgents that runs this executable with --background. The
// switch is on when that file exists and starts this very executable; its
// only state is the file, read again each time. Switching on also removes
// an agent of the former label that starts this same application. Nothing
// loads the agent here: the system reads it at the next sign-in.
//
// Pure file work: any thread, one caller at a time per file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/result.hpp"

namespace desktop::sign_in {

inline constexpr std::string_view kLabel = "com.farrowgate.kivora";
inline constexpr std::string_view kFormerLabel = "com.farrowgate.sidewellx";
inline constexpr std::string_view kTranslocated =
    "the app runs from a temporary copy macOS made (App Translocation): move KIVORA to the Applications "
    "folder and open it from there";

// "&", "<" and ">" as entities; quotation marks stay.
std::string xml_escape(std::string_view text);

// The first element of ProgramArguments, unescaped; none when the list is
// not there in the expected shape or holds an unknown entity.
std::optional<std::string> launch_agent_program(std::string_view plist);

// Paths compared component by component: "//", "." and a trailing "/" make
// no difference (std::filesystem::path's == sees them).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether an old agent's program is this application: the same path, or an
// executable of the same name in another application bundle
// (X.app/Contents/MacOS/name).
bool starts_this_app(const std::filesystem::path& old_program, const std::filesystem::path& program);

// Where the entry is stored: a stored text (trimmed), none, or an error.
class RunKey {
 public:
  virtual ~RunKey() = default;
  virtual base::Result<std::optional<std::string>, std::string> get() = 0;
  // A folder that could not be flushed after the write is told to
  // `not_flushed`; the text is stored all the same.
  virtual base::Result<void, std::string> set(std::string_view text, const base::FolderNotFlushed& not_flushed) = 0;
  // Deleting what does not exist succeeds.
  virtual base::Result<void, std::string> remove() = 0;
};

class FileRunKey : public RunKey {
 public:
  explicit FileRunKey(std::filesystem::path path) : path_(std::move(path)) {}
  // A missing file is none; text that is not UTF-8 is an error.
  base::Result<std::optional<std::string>, std::string> get() override;
  base::Result<void, std::string> set(std::string_view text, const base::FolderNotFlushed& not_flushed) override;
  base::Result<void, std::string> remove() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The current label's agent file; `set` also removes former labels' agents
// that start the program just written.
class LaunchAgentKey final : public RunKey {
 public:
  LaunchAgentKey(std::filesystem::path home, std::string label, std::vector<std::string> others);
  static std::filesystem::path file(const std::filesystem::path& home, std::string_view label);

  base::Result<std::optional<std::string>, std::string> get() override { return current_.get(); }
  base::Result<void, std::string> set(std::string_view text, const base::FolderNotFlushed& not_flushed) override;
  base::Result<void, std::string> remove() override { return current_.remove(); }

 private:
  std::filesystem::path home_;
  std::vector<std::string> others_;
  FileRunKey current_;
};

// The agent's label.
struct Entry {
  std::string label{kLabel};

  // The property list that starts `program` with --background.
  std::string text(const std::filesystem::path& program) const;
  // Whether a stored text starts `program`.
  static bool starts(const std::optional<std::string>& stored, const std::filesystem::path& program);
};

class StartAtSignIn {
 public:
  StartAtSignIn(std::filesystem::path program, Entry entry, std::shared_ptr<RunKey> key)
      : program_(std::move(program)), entry_(std::move(entry)), key_(std::move(key)) {}

  // Off on any error.
  bool is_enabled() const;
  base::Result<void, std::string> set_enabled(bool on, const base::FolderNotFlushed& not_flushed) const;

  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path program_;
  Entry entry_;
  std::shared_ptr<RunKey> key_;
};

}  // namespace desktop::sign_in
