#pragma once
// How the stand-in holds and calls the blocks a program hands it.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "macsim/block.hpp"
#include "macsim/objc.hpp"

namespace macsim::detail {

enum : int {
  kBlockRefcountMask = 0xfffe,
  kBlockNeedsFree = 1 << 24,
  kBlockHasCopyDispose = 1 << 25,
  kBlockIsGlobal = 1 << 28,
  kBlockHasSignature = 1 << 30,
};

struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;
  // Present with kBlockHasCopyDispose; the signature follows them, or comes
  // right after size without them.
  void (*copy)(void* dst, const void* src);
  void (*dispose)(const void* src);
  const char* signature;
};

struct BlockLayout {
  void* isa;
  int flags;  // changed through std::atomic_ref once on the heap
  int reserved;
  void (*invoke)(void*, ...);
  BlockDescriptor* descriptor;
};

// The block's signature ("v@?@@"), or empty when it carries none.
std::string_view block_signature(const void* block);

// Stops the program when the block's signature, if it has one, is not
// `expected` (offsets ignored): calling it with other arguments would break.
void check_block_signature(const void* block, std::string_view expected, const char* who);

// One reference to a heap copy of a block.
class HeldBlock {
 public:
  HeldBlock() = default;
  HeldBlock(const void* block, std::string_view signature, const char* who);
  HeldBlock(HeldBlock&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  HeldBlock& operator=(HeldBlock&& other) noexcept;
  HeldBlock(const HeldBlock&) = delete;
  HeldBlock& operator=(const HeldBlock&) = delete;
  ~HeldBlock() { reset(); }

  explicit operator bool() const { return block_ != nullptr; }
  // Another reference to the same block.
  HeldBlock share() const {
    HeldBlock h;
    h.block_ = _Block_copy(block_);
    return h;
  }
  void reset();

  template <class... A>
  void call(A... args) const {
    auto* b = static_cast<BlockLayout*>(block_);
    using Fn = void (*)(void*, A...);
    reinterpret_cast<Fn>(b->invoke)(block_, args...);
  }

 private:
  void* block_ = nullptr;
};

std::int64_t live_blocks();

}  // namespace macsim::detail
