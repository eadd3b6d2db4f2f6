#include "block_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace http {

// A slab is kSlabBytes aligned to kSlabBytes, so a block finds its slab by
// masking its address. Blocks are carved on first use: a slab's pages are
// touched only as far as connections have needed them.
// The header is followed by a bitmap of the blocks taken, one bit each.
struct BlockPool::Slab {
  struct FreeBlock {
    FreeBlock* next;
  };
  void* owner = nullptr;
  Slab* prev = nullptr;  // in its list
  Slab* next = nullptr;
  FreeBlock* free = nullptr;
  uint32_t used = 0;
  uint32_t carved = 0;

  static Slab* of(const void* block) {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1));
  }
  uint64_t* taken() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* taken() const { return reinterpret_cast<const uint64_t*>(this + 1); }
};

namespace {

size_t roundTo16(size_t n) { return (n + 15) / 16 * 16; }

// The header's size with a bitmap for as many blocks as fit beside it.
size_t slabHeaderBytes(size_t blockSize, size_t headerBase) {
  const size_t blocks = (BlockPool::kSlabBytes - headerBase) / blockSize;
  return roundTo16(headerBase + (blocks + 63) / 64 * sizeof(uint64_t));
}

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

BlockPool::BlockPool(size_t blockSize, void* owner)
    : owner_(owner),
      blockSize_(roundTo16(blockSize)),
      headerBytes_(slabHeaderBytes(blockSize_, sizeof(Slab))),
      blocksPerSlab_(static_cast<uint32_t>((kSlabBytes - headerBytes_) / blockSize_)) {}

void* BlockPool::ownerOf(const void* block) { return Slab::of(block)->owner; }

const BlockPool::Slab* BlockPool::nextOf(const Slab* slab) { return slab->next; }
uint32_t BlockPool::carvedOf(const Slab* slab) { return slab->carved; }
bool BlockPool::isTaken(const Slab* slab, uint32_t index) {
  return (slab->taken()[index / 64] >> (index % 64)) & 1;
}
void* BlockPool::blockAt(const Slab* slab, uint32_t index) const {
  return reinterpret_cast<char*>(const_cast<Slab*>(slab)) + headerBytes_ + size_t{index} * blockSize_;
}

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
    slab->owner = owner_;  // the bitmap is zero: the mapping is fresh
    ++slabCount_;
    link(available_, slab);
  }
  void* block;
  if (slab->free) {
    block = slab->free;
    ASAN_UNPOISON_MEMORY_REGION(block, blockSize_);
    slab->free = slab->free->next;
  } else {
    block = blockAt(slab, slab->carved++);
  }
  const size_t index = (static_cast<char*>(block) - reinterpret_cast<char*>(slab) - headerBytes_) / blockSize_;
  slab->taken()[index / 64] |= uint64_t{1} << (index % 64);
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
  const size_t index = (static_cast<char*>(block) - reinterpret_cast<char*>(slab) - headerBytes_) / blockSize_;
  slab->taken()[index / 64] &= ~(uint64_t{1} << (index % 64));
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
