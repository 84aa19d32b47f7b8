#pragma once
// Cleaning crash reports of what would tell who the user is or which
// computer a report came from.
//
// `Scrubber::text` replaces, in this order: home-folder paths ("~"), the
// account name in user-folder paths ("<user>"), e-mail addresses
// ("<email>"), the names learned from the application's states (each by the
// word it was learned with), this computer's names ("<computer>"), the
// account names ("<user>") and IP addresses ("<ip>"). No regular
// expressions: each pass scans the text once and builds a new one, passes
// for names once per name.
//
// Texts are UTF-8; an invalid byte is one character that is neither a name
// nor a path-end character, and is copied as it stands. Lengths for sorting
// are in bytes, minimum lengths in characters. Letter case is folded for
// ASCII letters only.
//
// `scrub_event` walks a crash event (the crash-event model's JSON) and
// scrubs, cuts or removes its fields field by field.
//
// A Scrubber takes no lock of its own: `text` and `stacktrace` read it, so
// any number of threads may call them while nobody calls `add_names`. The
// crash-reporting controller keeps it behind a reader-writer lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace desktop::crash::scrub {

inline constexpr std::size_t kMaxLearnedNames = 512;
inline constexpr std::size_t kMinFolderChars = 4;
inline constexpr std::size_t kMinNameChars = 2;

inline constexpr std::string_view kHomeWord = "~";
inline constexpr std::string_view kUserWord = "<user>";
inline constexpr std::string_view kEmailWord = "<email>";
inline constexpr std::string_view kComputerWord = "<computer>";
inline constexpr std::string_view kIpWord = "<ip>";

// Letters of any script (Unicode Alphabetic), digits and other numbers
// (Nd, Nl, No), and "_".
bool is_name_char(char32_t c);
// A name character or "-".
bool is_word_char(char32_t c);

using CharPredicate = bool (*)(char32_t);

// `text` with every whole-word occurrence of `name` (ASCII letters folded)
// replaced by `word`. A match counts when the characters on both sides of it
// are absent or rejected by `is_part`, except that a match between "<" and
// ">" is left alone, so a placeholder is never rewritten inside its brackets.
// An empty name changes nothing.
std::string replace_word(std::string_view text, std::string_view name, std::string_view word,
                         CharPredicate is_part);

// Trims each candidate and keeps it when at least two characters are left
// and no name kept so far equals it with ASCII letters folded; the result is
// sorted longest first, equal lengths in ascending byte order.
std::vector<std::string> name_list(std::span<const std::string> candidates);

struct LearnedName {
  std::string name;
  std::string word;  // the placeholder written in its place

  bool operator==(const LearnedName&) const = default;
};

// Where a scrubber's lists come from, each in its order of preference.
struct Candidates {
  std::vector<std::string> folders;
  std::vector<std::string> users;
  std::vector<std::string> computers;
};

// An environment variable's value, when it is set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The candidates of an environment and this computer's host names: folders
// from USERPROFILE, HOME and LOCALAPPDATA (without its "/AppData/Local"),
// account names from USERNAME, USER and the folders' last components, and
// computer names from COMPUTERNAME and the host names. A variable that is
// unset, empty or not valid UTF-8 gives nothing; an account name holding a
// ":" is dropped.
Candidates candidates_of(const Environment& environment, std::span<const std::string> host_names);

class Scrubber {
 public:
  // Lists from candidates. Folders are trimmed and lose trailing slashes and
  // backslashes; those of at least four characters are kept in both
  // separator forms, longest first. Names go through `name_list`.
  static Scrubber create(const Candidates& candidates);
  // The scrubber of this process's environment and the given host names
  // (desktop::platform::crash::host_names).
  static Scrubber for_this_computer(std::span<const std::string> host_names);

  // Learns (name, word) pairs in order; each name is trimmed, needs two
  // characters and is taken once (exact bytes; a known name keeps its word
  // and place). Beyond 512 names the oldest is forgotten. Whether any name
  // was added.
  bool add_names(std::span<const LearnedName> names);

  // The text with the seven replacements made.
  std::string text(std::string_view text) const;

  // Cleans a stack trace in place: registers emptied; in each frame the
  // function, symbol, module, file name and path scrubbed, the package cut
  // to its file name and scrubbed, the source context and variables emptied
  // and the context line removed. Null (no stack trace) or a value that is
  // not an object is left as it is.
  void stacktrace(nlohmann::json* trace) const;

  const std::vector<std::string>& home_folders() const { return home_folders_; }
  const std::vector<std::string>& computer_names() const { return computer_names_; }
  const std::vector<std::string>& user_names() const { return user_names_; }
  // In the order learned, oldest first.
  std::vector<LearnedName> learned_names() const;

 private:
  Scrubber() = default;

  std::string home_folder_pass(std::string text) const;

  std::vector<std::string> home_folders_;    // longest first, equal lengths as added
  std::vector<std::string> computer_names_;  // longest first, then ascending bytes
  std::vector<std::string> user_names_;      // longest first, then ascending bytes
  // The learned pairs in a ring of at most 512 slots, `oldest_` the slot
  // learned first once the ring is full (0 until then), and the slots in the
  // order the pass applies them: longest name first, then ascending bytes
  // (also where a name is looked up). Learning moves indices, not names.
  std::vector<LearnedName> slots_;
  std::size_t oldest_ = 0;
  std::vector<std::uint16_t> by_length_;
};

// The last component of a path: what follows its last slash or backslash
// (the whole text without either; empty when it ends in one).
std::string_view file_name(std::string_view path);

// The event cleaned for sending: texts scrubbed, paths cut to their file
// names, and what a report never carries (the user, the request, the server
// name, breadcrumbs, tags, extra data, modules, contexts other than the
// operating system's) removed or emptied. Fields it does not know, or that
// are not of the type it expects, are left as they are; it never throws and
// never drops the event.
nlohmann::json scrub_event(nlohmann::json event, const Scrubber& scrubber);

}  // namespace desktop::crash::scrub
