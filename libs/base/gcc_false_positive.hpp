#pragma once
// Turns off, around the few lines it fires on, a warning that g++ 12 gives
// wrongly at -O3. Having inlined the standard library's own vector, string,
// optional and variant code, it reports a write past a vector that insert has
// just grown (GCC bugs 100366, 106199), copies that overlap when a short text
// goes into a std::string (GCC bug 105329), and reads of storage that no path
// leaves unset (GCC bug 80635 and its kin). Each use names its warning and
// says which library code it is. Other compilers see nothing.
//
//   SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
//   ... the lines ...
//   SW_GCC_FALSE_POSITIVE_END

#if defined(__GNUC__) && !defined(__clang__)
#define SW_GCC_PRAGMA(text) _Pragma(#text)
#define SW_GCC_FALSE_POSITIVE(warning) _Pragma("GCC diagnostic push") SW_GCC_PRAGMA(GCC diagnostic ignored warning)
#define SW_GCC_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define SW_GCC_FALSE_POSITIVE(warning)
#define SW_GCC_FALSE_POSITIVE_END
#endif
