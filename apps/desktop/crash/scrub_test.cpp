#include "desktop/crash/scrub.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace desktop::crash::scrub {
namespace {

using Vars = std::map<std::string, std::string>;

Environment environment(Vars vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Scrubber scrubber_of(Vars vars, std::vector<std::string> host_names = {}) {
  return Scrubber::create(candidates_of(environment(std::move(vars)), host_names));
}

// This computer as the acceptance list describes it: Alice's Mac "mac.lan"
// (gethostname gives the short name, then the whole), with the names the
// controller learns from a state showing a pairing code, a device and a
// network.
Scrubber alices_mac() {
  auto s = scrubber_of({{"HOME", "/Users/alice"}, {"USER", "alice"}}, {"mac", "mac.lan"});
  const LearnedName learned[] = {{"123 456", "<code>"},      {"123456", "<code>"},
                                 {"Tom's iPad", "<device>"}, {"user", "<device>"},
                                 {"HomeNet", "<network>"}};
  EXPECT_TRUE(s.add_names(learned));
  return s;
}

struct Case {
  const char* text;
  const char* becomes;
};

TEST(Scrubber, CleansWhatWouldTellWhoAndWhere) {
  const std::string key(64, 'c');
  const std::string unchanged_key = "9f86d081884c7d65" + std::string("9f86d081884c7d65") +
                                    "9f86d081884c7d65" + "9f86d081884c7d65";
  const Case kCases[] = {
      {"/Users/Alice/Library/Logs", "~/Library/Logs"},
      // Not the home folder: the letter or the space belongs to the folder's name.
      {"/Users/alicex", "/Users/<user>"},
      {"/Users/alice more", "/Users/<user>"},
      {"/Users/bob/x", "/Users/<user>/x"},
      {"C:\\Users\\bob\\x", "C:\\Users\\<user>\\x"},
      {"/Users/a/Users/b", "/Users/<user>/Users/<user>"},
      {"/Users/Shared", "/Users/Shared"},
      {"/home/default/x", "/home/default/x"},
      {"C:\\Users\\Public", "C:\\Users\\Public"},
      {"C:\\Users\\All Users\\x", "C:\\Users\\All Users\\x"},
      {"mail a.b@mail.example.", "mail <email>."},
      {"x@y", "x@y"},
      {"a@b.c", "a@b.c"},
      {"a@b..cc", "a@b..cc"},
      {"@b.cc", "@b.cc"},
      // The e-mail pass comes before the account names.
      {"alice@mail.example", "<email>"},
      {"code 123 456 or 123456", "code <code> or <code>"},
      {"Tom's iPad, HomeNet", "<device>, <network>"},
      // The longer computer name goes first: one placeholder for the whole.
      {"mac.lan, alice, <user> and user", "<computer>, <user>, <user> and <device>"},
      {"ip=10.0.0.1, fe80::1, 10.0.0.1:8080", "ip=<ip>, <ip>, <ip>:8080"},
      {"12:34:56, deadbeef, 10.0.0.256", "12:34:56, deadbeef, 10.0.0.256"},
      {unchanged_key.c_str(), unchanged_key.c_str()},
      {key.c_str(), key.c_str()},
      {"", ""},
  };
  const auto s = alices_mac();
  for (const auto& c : kCases) EXPECT_EQ(s.text(c.text), c.becomes) << c.text;
}

TEST(Scrubber, HomeFoldersMatchUnderAsciiFoldingBeforeAPathEnd) {
  const auto s = scrubber_of({{"HOME", "/Users/alice"}, {"USERPROFILE", "/Users/alice/Documents"}});
  const Case kCases[] = {
      {"/Users/alice", "~"},
      {"/Users/ALICE:12", "~:12"},
      {"\\Users\\alice\\x", "~\\x"},
      {"log in x/Users/alice/y", "log in x~/y"},  // nothing is asked of what precedes
      {"/Users/alice/Documents/a.txt", "~/a.txt"},  // the longer folder first
      {"\"/Users/alice\"", "\"~\""},
      {"/Users/alice2", "/Users/<user>"},
      {"/Users/ålice", "/Users/<user>"},  // only ASCII letters fold
  };
  for (const auto& c : kCases) EXPECT_EQ(s.text(c.text), c.becomes) << c.text;
}

TEST(Scrubber, EmailAddressesAreFoundOnBytes) {
  const auto s = scrubber_of({});
  const Case kCases[] = {
      {"first.last+tag@sub.example.org", "<email>"},
      {"to a@b.cc-", "to <email>-"},
      {"a@b.cc and c@d.ee", "<email> and <email>"},
      {"a@b.c1", "a@b.c1"},        // the last label holds a digit
      {"a@.bc.de", "a@.bc.de"},    // the domain begins with a dot
      {"a@@b.cc", "a@@b.cc"},
      {"é@b.cc", "é@b.cc"},        // a local part is ASCII
      // The local part would reach back into the address just replaced.
      {"x@ab.cd_y@ef.gh", "<email>_y@ef.gh"},
      // A rejected candidate does not hide the next one.
      {"a@b.c.d@e.ff", "a@<email>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(s.text(c.text), c.becomes) << c.text;
}

TEST(Scrubber, IpAddressesStandAlone) {
  const auto s = scrubber_of({});
  const Case kCases[] = {
      {"10.0.0.1.", "<ip>."},
      {"1.2.3.4:", "<ip>:"},
      {"(255.255.255.255)", "(<ip>)"},
      {"x10.0.0.1", "x10.0.0.1"},
      {"10.0.0.1x", "10.0.0.1x"},
      {"_10.0.0.1", "_10.0.0.1"},
      {"10.0.0.1é", "10.0.0.1é"},
      {"é10.0.0.1", "é10.0.0.1"},
      {"010.0.0.1", "010.0.0.1"},  // a leading zero
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"::1", "<ip>"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "<ip>"},
      {"1:2:3:4:5:6:7:8", "<ip>"},
      {"[::1]:80", "[<ip>]:80"},
      {"fe80::1%en0", "<ip>%en0"},
      {"fe80::1::2", "fe80::1::2"},
      {"1.2.3.4:99999", "<ip>:99999"},
      {"1.2.3.4:80a", "1.2.3.4:80a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(s.text(c.text), c.becomes) << c.text;
}

TEST(Scrubber, InvalidUtf8IsCopiedAndBreaksNoWord) {
  const auto s = alices_mac();
  const Case kCases[] = {
      {"\xff" "alice\xfe", "\xff<user>\xfe"},
      {"\xc3" "alice", "\xc3<user>"},       // a lead byte cut short
      {"\xe2\x82" "alice", "\xe2\x82<user>"},
      {"\xff/Users/bob\xfe/x", "\xff/Users/<user>/x"},
      {"\x80" "10.0.0.1", "\x80" "10.0.0.1"},  // not ASCII before the address
  };
  for (const auto& c : kCases) EXPECT_EQ(s.text(c.text), c.becomes) << c.text;
}

TEST(ReplaceWord, WholeWordsOnlyAndNeverInsideBrackets) {
  struct WordCase {
    const char* text;
    CharPredicate is_part;
    const char* becomes;
  };
  const WordCase kCases[] = {
      {"alice", is_name_char, "<w>"},
      {"ALICE Alice", is_name_char, "<w> <w>"},
      {"malice alice_x alice2", is_name_char, "malice alice_x alice2"},
      {"alice-x", is_name_char, "<w>-x"},
      {"alice-x", is_word_char, "alice-x"},
      {"<alice> <alice alice>", is_name_char, "<alice> <<w> <w>>"},
      {"éalice alice² ２alice", is_name_char, "éalice alice² ２alice"},  // letters and numbers of any script
      {"alice,alice", is_name_char, "<w>,<w>"},
      {"alicealice", is_name_char, "alicealice"},
      {"Älice", is_name_char, "Älice"},
  };
  for (const auto& c : kCases) EXPECT_EQ(replace_word(c.text, "alice", "<w>", c.is_part), c.becomes) << c.text;
  EXPECT_EQ(replace_word("text", "", "<w>", is_name_char), "text");
}

TEST(ReplaceWord, CharacterClasses) {
  struct ClassCase {
    char32_t c;
    bool name;
    bool word;
  };
  const ClassCase kCases[] = {
      {U'a', true, true},      {U'Z', true, true},      {U'7', true, true},   {U'_', true, true},
      {U'-', false, true},     {U' ', false, false},    {U'.', false, false}, {U'é', true, true},
      {U'ж', true, true},      {U'中', true, true},     {U'٣', true, true},   // Arabic-Indic three (Nd)
      {U'Ⅻ', true, true},      {U'½', true, true},      {U'²', true, true},   // Nl, No, No
      {U'€', false, false},    {U'\u00a0', false, false}, {0xFFFD, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_name_char(c.c), c.name) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_word_char(c.c), c.word) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Scrubber, ListsFromTheEnvironment) {
  struct EnvCase {
    const char* what;
    Vars vars;
    std::vector<std::string> host_names;
    std::vector<std::string> folders;
    std::vector<std::string> users;
    std::vector<std::string> computers;
  };
  const EnvCase kCases[] = {
      {"HOME alone", {{"HOME", "/Users/alice"}}, {}, {"\\Users\\alice", "/Users/alice"}, {"alice"}, {}},
      {"a Windows profile and its local data",
       {{"USERPROFILE", "C:\\Users\\Bob"}, {"HOME", "/home/bob "}, {"LOCALAPPDATA", "D:\\Profiles\\rob\\AppData\\Local"}},
       {},
       // Longest first, the two forms of one folder in the order made.
       {"D:\\Profiles\\rob", "D:/Profiles/rob", "C:\\Users\\Bob", "C:/Users/Bob", "\\home\\bob", "/home/bob"},
       {"Bob", "rob"},  // "bob " from HOME trims to bob, equal to Bob folded
       {}},
      {"local data in slash form", {{"LOCALAPPDATA", "/Users/carol/AppData/Local"}}, {},
       {"\\Users\\carol", "/Users/carol"}, {"carol"}, {}},
      {"local data compared exactly", {{"LOCALAPPDATA", "/Users/carol/appdata/local"}}, {}, {}, {}, {}},
      {"local data of nothing", {{"LOCALAPPDATA", "/AppData/Local"}}, {}, {}, {}, {}},
      {"too short", {{"HOME", " /ab/ "}, {"USER", "a"}}, {}, {}, {}, {}},
      {"trailing separators go", {{"HOME", "/var/x//\\"}}, {}, {"\\var\\x", "/var/x"}, {}, {}},
      {"names with a colon", {{"USERNAME", "dom:ain"}, {"HOME", "C:\\"}}, {}, {}, {}, {}},
      {"empty and invalid values", {{"HOME", ""}, {"USER", "\xff\xfe"}, {"USERPROFILE", "/Users/\xc3"}}, {}, {}, {}, {}},
      {"account names longest first, then by bytes",
       {{"USERNAME", "zoe"}, {"USER", "ann"}, {"HOME", "/Users/Ann"}},
       {},
       {"\\Users\\Ann", "/Users/Ann"},
       {"ann", "zoe"},
       {}},
      {"computer names", {{"COMPUTERNAME", "MAC"}}, {"Alice's Mac", "mac", "mac.lan", " x "},
       {}, {}, {"Alice's Mac", "mac.lan", "MAC"}},
  };
  for (const auto& c : kCases) {
    const auto s = scrubber_of(c.vars, c.host_names);
    EXPECT_EQ(s.home_folders(), c.folders) << c.what;
    EXPECT_EQ(s.user_names(), c.users) << c.what;
    EXPECT_EQ(s.computer_names(), c.computers) << c.what;
    EXPECT_TRUE(s.learned_names().empty()) << c.what;
  }
}

TEST(Scrubber, NameListsCountCharactersAndSortByBytes) {
  const std::vector<std::string> candidates = {"é", "éé", "Bob", "bob", "al", "\tzed\u3000", "ab", "x"};
  EXPECT_EQ(name_list(candidates), (std::vector<std::string>{"éé", "Bob", "zed", "ab", "al"}));
}

TEST(Scrubber, LearnsEachNameOnceAndKeepsTheNewest512) {
  auto s = scrubber_of({});
  EXPECT_FALSE(s.add_names(std::vector<LearnedName>{{" x ", "<device>"}, {"", "<device>"}}));
  EXPECT_TRUE(s.add_names(std::vector<LearnedName>{{"  Tablet\n", "<device>"}, {"Tablet", "<network>"}}));
  EXPECT_EQ(s.learned_names(), (std::vector<LearnedName>{{"Tablet", "<device>"}}));
  EXPECT_FALSE(s.add_names(std::vector<LearnedName>{{"Tablet", "<computer>"}}));

  std::vector<LearnedName> more;
  for (int i = 1; i < 512; ++i) more.push_back({"name" + std::to_string(i), "<device>"});
  EXPECT_TRUE(s.add_names(more));
  EXPECT_EQ(s.learned_names().size(), 512u);
  EXPECT_EQ(s.text("Tablet name1"), "<device> <device>");

  // The 513th pushes out the first; a name learned again does not move.
  EXPECT_TRUE(s.add_names(std::vector<LearnedName>{{"name1", "<device>"}, {"Phone", "<device>"}}));
  const auto learned = s.learned_names();
  ASSERT_EQ(learned.size(), 512u);
  EXPECT_EQ(learned.front().name, "name1");
  EXPECT_EQ(learned.back().name, "Phone");
  EXPECT_EQ(s.text("Tablet Phone"), "Tablet <device>");

  // What was forgotten can be learned again, as the newest.
  EXPECT_TRUE(s.add_names(std::vector<LearnedName>{{"Tablet", "<device>"}}));
  EXPECT_EQ(s.learned_names().back().name, "Tablet");
  EXPECT_EQ(s.learned_names().front().name, "name2");
  EXPECT_EQ(s.text("Tablet name1 name2"), "<device> name1 <device>");
}

TEST(Scrubber, LongerLearnedNamesGoFirst) {
  auto s = scrubber_of({});
  ASSERT_TRUE(s.add_names(std::vector<LearnedName>{{"iPad", "<device>"}, {"Tom's iPad", "<network>"}}));
  EXPECT_EQ(s.text("Tom's iPad and iPad"), "<network> and <device>");
}

}  // namespace
}  // namespace desktop::crash::scrub
