#pragma once
// Objective-C type encodings: "v24@0:8I16" is a method returning void whose
// arguments are an object, a selector and an unsigned int (the digits are
// frame offsets and are dropped). Type qualifiers (r, n, N, o, O, R, V) stay
// on the encoding they precede, as the runtime reports them.

#include <string>
#include <string_view>
#include <vector>

namespace macsim::detail {

// Return type first, then every argument; a malformed tail ends the list.
std::vector<std::string> split_encodings(std::string_view types);

}  // namespace macsim::detail
