#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace base {

void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace base
