#include "block_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace http {

// A slab is kSlabBytes aligned to kSlabBytes, so a block finds its slab by
// masking its address. Blocks are carved on first use: a slab's pages are
// touched only as far as connections have needed them.
struct BlockPool::Slab {
  struct FreeBlock {
    FreeBlock* next;
  };
  Slab* prev = nullptr;  // in its list
  Slab* next = nullptr;
  FreeBlock* free = nullptr;
  uint32_t used = 0;
  uint32_t carved = 0;

  static Slab* of(void* block) {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1));
  }
  static constexpr size_t headerBytes() { return (sizeof(Slab) + 15) / 16 * 16; }
  char* blocks() { return reinterpret_cast<char*>(this) + headerBytes(); }
};

namespace {

// Maps `bytes` aligned to `bytes` (a power of two) by mapping twice as much
// and unmapping the ends.
void* mapAligned(size_t bytes) {
  void* p = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + bytes - 1) & ~(bytes - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const uintptr_t tail = aligned + bytes;
  if (start + 2 * bytes > tail) ::munmap(reinterpret_cast<void*>(tail), start + 2 * bytes - tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

BlockPool::BlockPool(size_t blockSize)
    : blockSize_((blockSize + 15) / 16 * 16),
      blocksPerSlab_(static_cast<uint32_t>((kSlabBytes - Slab::headerBytes()) / blockSize_)) {}

BlockPool::~BlockPool() {
  while (available_) release(available_);
  while (full_) release(full_);
}

bool BlockPool::isFull(const Slab* slab) const {
  return !slab->free && slab->carved == blocksPerSlab_;
}

void* BlockPool::take() {
  Slab* slab = available_;
  // Fill slabs in use before the empty one, so that it can go back.
  if (slab && slab == empty_ && slab->next) slab = slab->next;
  if (!slab) {
    void* memory = mapAligned(kSlabBytes);
    if (!memory) return nullptr;
    slab = new (memory) Slab;
    ++slabCount_;
    link(available_, slab);
  }
  void* block;
  if (slab->free) {
    block = slab->free;
    ASAN_UNPOISON_MEMORY_REGION(block, blockSize_);
    slab->free = slab->free->next;
  } else {
    block = slab->blocks() + size_t{slab->carved++} * blockSize_;
  }
  if (slab->used++ == 0 && slab == empty_) empty_ = nullptr;
  if (isFull(slab)) {
    unlink(available_, slab);
    link(full_, slab);
  }
  return block;
}

void BlockPool::give(void* block) {
  Slab* slab = Slab::of(block);
  if (isFull(slab)) {
    unlink(full_, slab);
    link(available_, slab);
  }
  slab->free = new (block) Slab::FreeBlock{slab->free};
  // A freed connection is off limits to AddressSanitizer until taken again.
  ASAN_POISON_MEMORY_REGION(block, blockSize_);
  if (--slab->used == 0) {
    if (empty_) release(empty_);
    empty_ = slab;
  }
}

// Blocks still taken from a released slab die with it: only the pool's
// destructor does that, when its loop is gone.
void BlockPool::release(Slab* slab) {
  unlink(isFull(slab) ? full_ : available_, slab);
  if (slab == empty_) empty_ = nullptr;
  ASAN_UNPOISON_MEMORY_REGION(slab, kSlabBytes);  // the addresses may be mapped again
  ::munmap(slab, kSlabBytes);
  --slabCount_;
}

void BlockPool::link(Slab*& list, Slab* slab) {
  slab->prev = nullptr;
  slab->next = list;
  if (list) list->prev = slab;
  list = slab;
}

void BlockPool::unlink(Slab*& list, Slab* slab) {
  if (slab->prev) slab->prev->next = slab->next;
  if (slab->next) slab->next->prev = slab->prev;
  if (list == slab) list = slab->next;
  slab->prev = slab->next = nullptr;
}

}  // namespace http
