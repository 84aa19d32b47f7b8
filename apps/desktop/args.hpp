#pragma once
// The desktop application's command line: `--background` starts it with the
// window hidden, `--quit` asks a running instance to quit. `--demo <file>`
// and `--probe-test-folder` belong to development builds; the application
// refuses them. A second launch's command line, handed over by the
// single-instance guard, is read with the same parser and only decides
// whether the running instance quits, does nothing or shows its window.
//
// Pure functions: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace desktop::args {

struct Launch {
  std::vector<std::string> ignored;  // every word that is not an option, in order
  std::optional<std::string> demo;   // development form only
  bool background = false;
  bool quit = false;
  bool probe_test_folder = false;  // development form only

  bool operator==(const Launch&) const = default;
};

enum class ArgError : std::uint8_t { DemoOnlyInDevelopment, DemoWithoutFile, ProbeOnlyInDevelopment };

// "--demo is for development builds only", "--demo needs a state file:
// --demo <state.json>", "--probe-test-folder is for development builds only".
std::string_view text(ArgError error);

// Reads the words (without the program path); options match whole words,
// case-sensitively. The first refused option ends the parse.
base::Result<Launch, ArgError> parse(std::span<const std::string> words, bool development);

enum class SecondStart : std::uint8_t { Quit, Nothing, Show };

// `argv` is the second launch's whole command line, program path first.
SecondStart second_start(std::span<const std::string> argv);

// The words of a command line as text: invalid UTF-8 replaced by U+FFFD,
// since the words are only compared with options and logged.
std::vector<std::string> words_of(int argc, const char* const* argv);

}  // namespace desktop::args
