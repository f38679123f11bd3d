// buffer.h: the reference host's own IBuffer, and host-side readers of any
// IBuffer as bytes or text.
//
// A Buffer keeps its bytes in a vector. Like every buffer that crosses the
// boundary, it refuses to change (Assign, Resize: kWrongState) while more
// than one owner holds it: whoever shares a buffer has handed out its
// contents. The contents are not locked: a buffer is written by one owner
// before it is shared. The count is safe from any thread.
//
// Because a shared buffer cannot change, a host object that is handed one
// may keep a reference instead of a copy of its bytes: the audio stream
// holds the buffers written to it until it has played them. A host buffer
// answers kIidHostBuffer, which no plug-in knows, so the host can tell its
// own buffers from a plug-in's (AsHostBuffer).
#ifndef KVX_HOST_OBJECTS_BUFFER_H_
#define KVX_HOST_OBJECTS_BUFFER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"

namespace kvx {
namespace host {

// kIidHostBuffer (contract/iid.h) is answered by the host's own
// buffers alone: with their IBuffer.

class Buffer final : public HostObject<IBuffer> {
 public:
  // A new empty buffer, or with a copy of `bytes`, or holding `text` and its
  // NUL (the form in which texts travel). Empty on out of memory.
  static ComRef<Buffer> Create();
  static ComRef<Buffer> CreateFrom(const uint8_t* bytes, uint32_t size);
  static ComRef<Buffer> CreateFrom(const std::vector<uint8_t>& bytes);
  // A buffer that takes `bytes` over as its storage, without a copy (under
  // AddressSanitizer a copy of exactly their size, so that a read past the
  // end is reported). Empty on out of memory.
  static ComRef<Buffer> Adopt(std::vector<uint8_t>&& bytes);
  static ComRef<Buffer> CreateText(std::string_view text);

  // IUnknown: IUnknown and IBuffer.
  Result QueryInterface(const Iid& iid, void** out) override;

  // IBuffer. DataAndSize needs both out-parameters. Data() is never null,
  // also at size 0, and stays valid until the next Assign or Resize.
  Result DataAndSize(uint8_t** data, uint32_t* size) override;
  Result Assign(const uint8_t* source, uint32_t size) override;
  Result Resize(uint32_t size) override;
  uint32_t Size() override;
  uint8_t* Data() override;

  // Host-only.
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  Buffer();
  // Gives the storage back to the host's pool of buffer storage.
  ~Buffer() override;

  // Whether a change is allowed: refused while shared.
  bool Shared() const { return ReferenceCount() > 1; }

  std::vector<uint8_t> bytes_;
  // What Data() gives while the buffer is empty: an address, never null.
  uint8_t empty_ = 0;
};

// The host Buffer behind `buffer`, retained; empty when `buffer` is null or
// another's (a plug-in's own buffer object).
ComRef<Buffer> AsHostBuffer(IBuffer* buffer);

// The bytes of any IBuffer (the host's or the plug-in's); empty for null.
std::vector<uint8_t> BufferBytes(IBuffer* buffer);
// The text in a buffer: its bytes up to the first NUL, or all of them when
// there is none.
std::string BufferText(IBuffer* buffer);
// Whether the buffer holds a text in the form texts travel in: at least one
// byte, the last one NUL, no NUL before it.
bool HoldsText(IBuffer* buffer);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_BUFFER_H_
