#pragma once
// The crash reporter's view of the Mac it runs on.

#include <string>
#include <vector>

namespace desktop::platform::crash {

// This computer's names, in order: the computer name and the local host name
// from SystemConfiguration, then the C library's host name, preceded by its
// part before the first "." when it has one. Names that cannot be had are
// left out; repeats are not removed. Invalid UTF-8 is replaced.
std::vector<std::string> host_names();

}  // namespace desktop::platform::crash
