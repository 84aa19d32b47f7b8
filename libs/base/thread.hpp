#pragma once

#include <string_view>

namespace base {

// Names the calling thread; Linux keeps the first 15 bytes, cut at a
// character boundary so the name stays valid UTF-8.
void set_thread_name(std::string_view name);

}  // namespace base
