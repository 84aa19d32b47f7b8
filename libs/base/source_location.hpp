#pragma once
// Where in the source a call was written: std::source_location where the
// standard library has it, else the same interface over the compiler's
// builtins (clang before 15 with libstdc++ has no std::source_location).

#include <cstdint>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace base {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE(),
#if __has_builtin(__builtin_COLUMN)
                                          std::uint_least32_t column = __builtin_COLUMN()
#else
                                          std::uint_least32_t column = 0
#endif
                                              ) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.line_ = line;
    here.column_ = column;
    return here;
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

}  // namespace base
