// byte_buffer.cc: ByteBuffer's two forms and the rules that move between them.
#include "plugin/support/byte_buffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "contract/interface_table.h"

namespace kvx {
namespace {

// Set by FailNextAllocationForTesting; the next heap allocation clears it
// and fails, so the out-of-memory path can be driven from a test.
std::atomic<bool> failNextAllocation{false};

uint8_t* AllocateBlock(uint32_t size) {
  if (failNextAllocation.exchange(false)) return nullptr;
  return new (std::nothrow) uint8_t[size];
}

}  // namespace

ByteBuffer* ByteBuffer::New() { return new (std::nothrow) ByteBuffer(); }

ComRef<IBuffer> ByteBuffer::Create() { return ComRef<IBuffer>::Retain(New()); }

void ByteBuffer::FailNextAllocationForTesting() { failNextAllocation.store(true); }

ByteBuffer::~ByteBuffer() {
  if (IsHeap()) delete[] storage_.heap.data;
}

Result ByteBuffer::QueryInterface(const Iid& iid, void** out) {
  const InterfaceEntry entries[] = {
      {&kIidBuffer, AsUnknown<IBuffer>(this)},  // identity
  };
  return FindInterface(entries, iid, out);
}

Result ByteBuffer::DataAndSize(uint8_t** data, uint32_t* size) {
  if (data == nullptr || size == nullptr) return kInvalidArg;
  *data = Data();
  *size = Size();
  return kOk;
}

uint32_t ByteBuffer::Size() { return IsHeap() ? storage_.heap.size : mode_; }

uint8_t* ByteBuffer::Data() { return IsHeap() ? storage_.heap.data : storage_.bytes; }

Result ByteBuffer::Resize(uint32_t size) { return ChangeSize(size, nullptr); }

Result ByteBuffer::Assign(const uint8_t* source, uint32_t size) {
  // A missing source with bytes to copy would be read through a null
  // pointer; refuse it before anything changes.
  if (source == nullptr && size > 0) return kInvalidArg;
  if (size == 0) return ChangeSize(0, nullptr);  // nothing to copy
  return ChangeSize(size, source);
}

Result ByteBuffer::ChangeSize(uint32_t size, const uint8_t* source) {
  // A second holder may be reading the contents: they stay as they are.
  if (ReferenceCount() > 1) return kWrongState;
  const uint32_t oldSize = Size();

  // Shrinking or equal: only the size changes; a heap block is kept for a
  // later growth. memmove, since the source may lie inside the contents.
  if (size <= oldSize) {
    if (IsHeap()) {
      storage_.heap.size = size;
    } else {
      mode_ = static_cast<uint8_t>(size);
    }
    if (source != nullptr) std::memmove(Data(), source, size);
    return kOk;
  }

  if (size <= kInlineCapacity) {
    if (!IsHeap()) {
      // Growing inline: the bytes past the old size are left as they were.
      mode_ = static_cast<uint8_t>(size);
      if (source != nullptr) std::memmove(storage_.bytes, source, size);
      return kOk;
    }
    // A shrunk heap buffer growing to 15 bytes or fewer goes back inline. The
    // block holds at least 16 bytes, so its first `size` can be carried over;
    // they (or the source, which may lie in the block) are set aside before
    // the block is freed and the union is reused.
    uint8_t carried[kInlineCapacity];
    std::memcpy(carried, source != nullptr ? source : storage_.heap.data, size);
    delete[] storage_.heap.data;
    capacity_ = 0;
    std::memcpy(storage_.bytes, carried, size);
    mode_ = static_cast<uint8_t>(size);
    return kOk;
  }

  // 16 bytes or more within the capacity an earlier, larger size left.
  if (IsHeap() && size <= capacity_) {
    storage_.heap.size = size;
    if (source != nullptr) std::memmove(storage_.heap.data, source, size);
    return kOk;
  }

  // A new block of exactly `size` bytes. It is filled before the old storage
  // is touched, so a source inside this buffer is still intact, and a failed
  // allocation leaves everything as it was.
  uint8_t* block = AllocateBlock(size);
  if (block == nullptr) return kOutOfMemory;
  if (source != nullptr) {
    std::memcpy(block, source, size);
  } else {
    std::memcpy(block, Data(), oldSize);
  }
  if (IsHeap()) delete[] storage_.heap.data;
  storage_.heap.data = block;
  storage_.heap.size = size;
  capacity_ = size;
  mode_ = kHeapMode;
  return kOk;
}

}  // namespace kvx
