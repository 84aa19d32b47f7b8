#include "base/thread.hpp"

#include <pthread.h>

#include <string>

namespace base {

void set_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  std::size_t n = name.size() < kMax ? name.size() : kMax;
  // Step back over continuation bytes so a multi-byte character is not split.
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string cut(name.substr(0, n));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace base
