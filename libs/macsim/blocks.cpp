#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "macsim/detail/block.hpp"
#include "macsim/detail/encoding.hpp"

namespace macsim::detail {
namespace {

std::atomic<std::int64_t> g_live_blocks{0};

const char* signature_of(const BlockLayout* b) {
  const int flags = b->flags;  // the signature bits never change
  if (!(flags & kBlockHasSignature)) return nullptr;
  const auto* d = b->descriptor;
  if (flags & kBlockHasCopyDispose) return d->signature;
  // Without the helpers the signature sits where the copy helper would.
  const char* const* after_size = reinterpret_cast<const char* const*>(&d->copy);
  return *after_size;
}

}  // namespace

std::string_view block_signature(const void* block) {
  const char* s = signature_of(static_cast<const BlockLayout*>(block));
  return s ? std::string_view(s) : std::string_view();
}

void check_block_signature(const void* block, std::string_view expected, const char* who) {
  const std::string_view got = block_signature(block);
  if (got.empty()) return;
  if (split_encodings(got) != split_encodings(expected)) {
    std::fprintf(stderr, "macsim: %s: the block's signature is %.*s, not %.*s\n", who,
                 static_cast<int>(got.size()), got.data(), static_cast<int>(expected.size()),
                 expected.data());
    std::abort();
  }
}

HeldBlock::HeldBlock(const void* block, std::string_view signature, const char* who) {
  if (!block) return;
  check_block_signature(block, signature, who);
  block_ = _Block_copy(block);
}

HeldBlock& HeldBlock::operator=(HeldBlock&& other) noexcept {
  if (this != &other) {
    reset();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void HeldBlock::reset() {
  if (block_) _Block_release(block_);
  block_ = nullptr;
}

std::int64_t live_blocks() { return g_live_blocks.load(); }

}  // namespace macsim::detail

using namespace macsim::detail;

extern "C" {

void* _NSConcreteStackBlock[32];
void* _NSConcreteMallocBlock[32];
void* _NSConcreteGlobalBlock[32];

void* _Block_copy(const void* block) {
  if (!block) return nullptr;
  auto* b = static_cast<BlockLayout*>(const_cast<void*>(block));
  const int flags = std::atomic_ref<int>(b->flags).load();
  if (flags & kBlockIsGlobal) return b;
  if (flags & kBlockNeedsFree) {
    std::atomic_ref<int>(b->flags).fetch_add(2);
    return b;
  }
  const std::size_t size = b->descriptor->size;
  auto* copy = static_cast<BlockLayout*>(std::malloc(size));
  if (!copy) std::abort();
  std::memcpy(copy, block, size);
  copy->isa = _NSConcreteMallocBlock;
  copy->flags = (flags & ~kBlockRefcountMask) | kBlockNeedsFree | 2;
  if (flags & kBlockHasCopyDispose) b->descriptor->copy(copy, b);
  g_live_blocks.fetch_add(1);
  return copy;
}

void _Block_release(const void* block) {
  if (!block) return;
  auto* b = static_cast<BlockLayout*>(const_cast<void*>(block));
  const int flags = std::atomic_ref<int>(b->flags).load();
  if (!(flags & kBlockNeedsFree)) return;  // global and stack blocks are not counted
  const int before = std::atomic_ref<int>(b->flags).fetch_sub(2);
  if ((before & kBlockRefcountMask) != 2) return;
  if (flags & kBlockHasCopyDispose) b->descriptor->dispose(b);
  std::free(b);
  g_live_blocks.fetch_sub(1);
}

}  // extern "C"
