#include "desktop/args.hpp"

#include "base/utf8.hpp"

namespace desktop::args {

std::string_view text(ArgError error) {
  switch (error) {
    case ArgError::DemoOnlyInDevelopment: return "--demo is for development builds only";
    case ArgError::DemoWithoutFile: return "--demo needs a state file: --demo <state.json>";
    case ArgError::ProbeOnlyInDevelopment: return "--probe-test-folder is for development builds only";
  }
  return "the command line was refused";
}

base::Result<Launch, ArgError> parse(std::span<const std::string> words, bool development) {
  Launch launch;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--quit") {
      launch.quit = true;
    } else if (word == "--background") {
      launch.background = true;
    } else if (word == "--demo") {
      if (!development) return base::Err{ArgError::DemoOnlyInDevelopment};
      if (i + 1 == words.size()) return base::Err{ArgError::DemoWithoutFile};
      launch.demo = words[++i];
    } else if (word == "--probe-test-folder") {
      if (!development) return base::Err{ArgError::ProbeOnlyInDevelopment};
      launch.probe_test_folder = true;
    } else {
      launch.ignored.push_back(word);
    }
  }
  return launch;
}

SecondStart second_start(std::span<const std::string> argv) {
  const auto words = argv.empty() ? argv : argv.subspan(1);
  // The development form, so no development option refuses a second launch.
  const auto launch = parse(words, true);
  if (!launch.ok()) return SecondStart::Show;
  if (launch->quit) return SecondStart::Quit;
  if (launch->background) return SecondStart::Nothing;
  return SecondStart::Show;
}

std::vector<std::string> words_of(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(base::utf8::to_valid(argv[i]));
  return words;
}

}  // namespace desktop::args
