// byte_buffer.h: ByteBuffer, the plug-in's own reference-counted IBuffer.
//
// The plug-in gets most buffers from the host's object factory; it makes a
// ByteBuffer itself only where it needs one without the host (the string
// values the statistics hand to the host registry). Short contents, up to 15
// bytes, live inside the object and need no allocation; from 16 bytes on they
// move to a heap block of exactly the size asked for.
//
// Forms, told apart by the mode byte that follows the storage:
//
//   inline (mode 0..15, the size)  --grow to >= 16-->  heap (mode 0xEE)
//        ^                                                  |  shrink: size only,
//        '---- grow from a smaller heap size to <= 15 ------'  the block is kept
//
// A heap buffer may hold fewer than 16 bytes after shrinking; it goes back
// inline only when it grows again to 15 bytes or fewer.
//
// Threads: only the reference count may change on several threads at once.
// The contents are written by one owner before the buffer is shared, which
// Assign and Resize enforce by refusing while more than one reference exists.
#ifndef KVX_PLUGIN_SUPPORT_BYTE_BUFFER_H_
#define KVX_PLUGIN_SUPPORT_BYTE_BUFFER_H_

#include <cstdint>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "contract/ref_count.h"

namespace kvx {

class ByteBuffer final : public RefCounted<IBuffer> {
 public:
  // Contents up to this size stay inside the object.
  static constexpr uint32_t kInlineCapacity = 15;
  // The mode byte of the heap form.
  static constexpr uint8_t kHeapMode = 0xEE;

  // A new empty buffer in inline form with count 0: the caller takes the
  // first reference. Null when memory runs out.
  static ByteBuffer* New();
  // The same, already holding the caller's one reference (empty on failure).
  static ComRef<IBuffer> Create();

  // IUnknown: answers IUnknown and IBuffer with the buffer itself.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IBuffer
  // Both out-parameters are required (kInvalidArg otherwise).
  Result DataAndSize(uint8_t** data, uint32_t* size) override;
  // Replaces the contents with `size` bytes from `source`, which may point
  // into this buffer's own storage. kWrongState while shared, kOutOfMemory
  // when a larger block cannot be had; the contents stay as they were then.
  Result Assign(const uint8_t* source, uint32_t size) override;
  // Changes the size keeping the first min(old, new) bytes. kWrongState
  // while shared, kOutOfMemory with the buffer unchanged.
  Result Resize(uint32_t size) override;
  uint32_t Size() override;
  // Never null: the inline area in inline form, also at size 0. Valid until
  // the next Assign, Resize or the buffer's destruction.
  uint8_t* Data() override;

  bool IsInlineForTesting() const { return mode_ != kHeapMode; }
  // The heap block's size in bytes, 0 in inline form.
  uint32_t CapacityForTesting() const { return capacity_; }
  // Makes the next heap allocation of any ByteBuffer fail, once.
  static void FailNextAllocationForTesting();

 private:
  ByteBuffer() = default;
  ~ByteBuffer() override;

  bool IsHeap() const { return mode_ == kHeapMode; }
  // The one place that changes the size. `source` is null for a resize that
  // keeps the contents; otherwise it holds the `size` bytes the buffer is to
  // hold afterwards, copied before any old block is freed.
  Result ChangeSize(uint32_t size, const uint8_t* source);

  // Size of the heap block when there is one; 0 in inline form.
  uint32_t capacity_ = 0;
  union Storage {
    struct Heap {
      uint8_t* data;  // owned, array new; `capacity_` bytes
      uint32_t size;  // at most capacity_
    } heap;
    uint8_t bytes[kInlineCapacity];  // the first `mode_` bytes are the contents
  } storage_{};
  // 0..15: inline form and its size; kHeapMode: heap form.
  uint8_t mode_ = 0;
};

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_BYTE_BUFFER_H_
