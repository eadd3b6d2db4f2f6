#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace http {

// Fixed-size blocks, one per connection, carved from mapped slabs of many:
// an idle connection then costs its object and nothing for the allocator's
// header and rounding. A slab whose blocks are all free goes back to the
// system (one empty slab is kept, so that a loop going between zero and one
// connection does not map and unmap each time): after many peers leave, the
// pool holds only the slabs its remaining connections live in.
// Against plain new/delete of the same object it saves glibc's chunk header
// and rounding per idle connection, and the heap a crowd leaves behind once
// it has gone (the figures: bench/results-2026-12.md, "Connection blocks").
// Freed blocks are poisoned under AddressSanitizer, which then sees a use of
// a closed connection as it would a use after free.
// Not thread-safe: each loop has its own. The pool knows which blocks are
// taken, so that its owner can look over them all (to choose what to close
// at a ceiling), and a block finds its pool's owner from its own address, so
// that an object in it need not keep a pointer to what it belongs to.
class BlockPool {
 public:
  explicit BlockPool(size_t blockSize, void* owner = nullptr);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A block of at least blockSize bytes, aligned for any object; nullptr
  // when the system has no memory to give.
  void* take();
  void give(void* block);

  // The owner given to the pool that `block` was taken from.
  static void* ownerOf(const void* block);
  // Calls fn(block) for every block taken.
  template <class Fn>
  void forEachTaken(Fn&& fn) const {
    for (const Slab* list : {available_, full_}) {
      for (const Slab* slab = list; slab; slab = nextOf(slab)) {
        for (uint32_t i = 0; i < carvedOf(slab); ++i) {
          if (isTaken(slab, i)) fn(blockAt(slab, i));
        }
      }
    }
  }

  size_t slabCount() const { return slabCount_; }
  static constexpr size_t kSlabBytes = 64 * 1024;

 private:
  struct Slab;

  static const Slab* nextOf(const Slab* slab);
  static uint32_t carvedOf(const Slab* slab);
  static bool isTaken(const Slab* slab, uint32_t index);
  void* blockAt(const Slab* slab, uint32_t index) const;
  static void link(Slab*& list, Slab* slab);
  static void unlink(Slab*& list, Slab* slab);
  bool isFull(const Slab* slab) const;
  void release(Slab* slab);

  void* const owner_;
  const size_t blockSize_;
  const size_t headerBytes_;  // the slab's header and its bitmap of taken blocks
  const uint32_t blocksPerSlab_;
  // Each slab is on one of two lists: with a free block, or full.
  Slab* available_ = nullptr;
  Slab* full_ = nullptr;
  Slab* empty_ = nullptr;  // the one all-free slab kept
  size_t slabCount_ = 0;
};

}  // namespace http
