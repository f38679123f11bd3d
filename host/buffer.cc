// buffer.cc: the vector-backed host buffer and the buffer readers.
#include "host/buffer.h"

#include <cstring>
#include <new>

#include "host/interface_table.h"

namespace kvx {
namespace host {

Buffer::Buffer() : HostObject("Buffer") {}

ComRef<Buffer> Buffer::Create() {
  Buffer* buffer = new (std::nothrow) Buffer;
  if (buffer == nullptr) return {};
  // The reference is taken before anything can throw, so the early return below destroys the
  // object through Release.
  ComRef<Buffer> ref = ComRef<Buffer>::Retain(buffer);
  try {
    // Gives the empty vector storage, so that Data() has an address to return even at size 0.
    ref->bytes_.reserve(1);
  } catch (const std::bad_alloc&) {
    return {};
  }
  return ref;
}

ComRef<Buffer> Buffer::CreateFrom(const uint8_t* bytes, uint32_t size) {
  ComRef<Buffer> ref = Create();
  if (ref && Failed(ref->Assign(bytes, size))) return {};
  return ref;
}

ComRef<Buffer> Buffer::CreateFrom(const std::vector<uint8_t>& bytes) {
  return CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

ComRef<Buffer> Buffer::CreateText(std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The terminator counts in the size: "abc" makes 4 bytes and an empty text makes 1.
  bytes.push_back(0);
  return CreateFrom(bytes);
}

Result Buffer::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IBuffer>(this)},
      {&kIidBuffer, Row<IBuffer>(this)},
  };
  return AnswerQuery("Buffer", rows, iid, out);
}

Result Buffer::DataAndSize(uint8_t** data, uint32_t* size) {
  if (data == nullptr || size == nullptr) return kInvalidArg;
  *data = Data();
  *size = Size();
  return kOk;
}

Result Buffer::Assign(const uint8_t* source, uint32_t size) {
  // Null with size 0 is accepted and empties the buffer.
  if (source == nullptr && size != 0) return kInvalidArg;
  if (Shared()) return kWrongState;
  try {
    // Built aside first: `source` may point into this very buffer.
    std::vector<uint8_t> copy(source, source + size);
    // The swap exchanges storage as well as contents, so an empty copy needs its own reserve or
    // the buffer would lose the one made in Create.
    copy.reserve(1);
    // Nothing after this can throw, so a failed allocation leaves the old bytes in place. Pointers
    // taken earlier from Data() do not refer to the new contents.
    bytes_.swap(copy);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kOk;
}

Result Buffer::Resize(uint32_t size) {
  if (Shared()) return kWrongState;
  try {
    // Added bytes are zero. Growing past the capacity moves the storage and invalidates earlier
    // Data() pointers.
    bytes_.resize(size);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;  // std::vector leaves the contents as they were
  }
  return kOk;
}

uint32_t Buffer::Size() { return static_cast<uint32_t>(bytes_.size()); }

uint8_t* Buffer::Data() { return bytes_.data(); }

std::vector<uint8_t> BufferBytes(IBuffer* buffer) {
  if (buffer == nullptr) return {};
  const uint8_t* data = buffer->Data();
  uint32_t size = buffer->Size();
  if (data == nullptr || size == 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

std::string BufferText(IBuffer* buffer) {
  std::vector<uint8_t> bytes = BufferBytes(buffer);
  // Without a zero byte the whole buffer is the text; "ab", 0, "c" gives "ab".
  std::size_t length = 0;
  while (length < bytes.size() && bytes[length] != 0) ++length;
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

bool HoldsText(IBuffer* buffer) {
  std::vector<uint8_t> bytes = BufferBytes(buffer);
  if (bytes.empty() || bytes.back() != 0) return false;
  // The last byte is left out of the search, so a lone terminator passes as empty text, while "a",
  // 0, "b", 0 fails.
  return std::memchr(bytes.data(), 0, bytes.size() - 1) == nullptr;
}

}  // namespace host
}  // namespace kvx
