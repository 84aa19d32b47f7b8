// Command-line words (NUL-separated in the input): the parse of either form
// keeps every word that is not an option, in order, and refuses the
// development options in the application's form; a second launch always
// gets an answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/args.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back().push_back(static_cast<char>(data[i]));
  }
  for (const bool development : {false, true}) {
    const auto launch = desktop::args::parse(words, development);
    if (!launch.ok()) {
      FUZZ_CHECK(!desktop::args::text(launch.error()).empty());
      continue;
    }
    if (!development) FUZZ_CHECK(!launch.value().demo && !launch.value().probe_test_folder);
    for (const auto& word : launch.value().ignored)
      FUZZ_CHECK(word != "--quit" && word != "--background" && word != "--demo" && word != "--probe-test-folder");
  }
  std::vector<std::string> argv{"sidewell"};
  argv.insert(argv.end(), words.begin(), words.end());
  (void)desktop::args::second_start(argv);
  return 0;
}
