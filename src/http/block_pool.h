#pragma once

#include <cstddef>
#include <cstdint>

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
// Not thread-safe: each loop has its own.
class BlockPool {
 public:
  explicit BlockPool(size_t blockSize);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A block of at least blockSize bytes, aligned for any object; nullptr
  // when the system has no memory to give.
  void* take();
  void give(void* block);

  size_t slabCount() const { return slabCount_; }
  static constexpr size_t kSlabBytes = 64 * 1024;

 private:
  struct Slab;

  static void link(Slab*& list, Slab* slab);
  static void unlink(Slab*& list, Slab* slab);
  bool isFull(const Slab* slab) const;
  void release(Slab* slab);

  const size_t blockSize_;
  const uint32_t blocksPerSlab_;
  // Each slab is on one of two lists: with a free block, or full.
  Slab* available_ = nullptr;
  Slab* full_ = nullptr;
  Slab* empty_ = nullptr;  // the one all-free slab kept
  size_t slabCount_ = 0;
};

}  // namespace http
