#pragma once
// The frame-length step of encode_frame, apart so that it can be tested with
// bodies no message encoder produces.

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/error.hpp"

namespace protocol::control::detail {

// `frame` is four placeholder bytes and a body: refuses a body over 4096
// bytes, else stores its length in the placeholder.
base::Result<void, ProtocolError> finish_frame(base::Bytes& frame);

}  // namespace protocol::control::detail
