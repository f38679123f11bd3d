// buffer.cc: the vector-backed host buffer and the buffer readers.
#include "host/objects/buffer.h"

#include <cstring>
#include <mutex>
#include <new>

#include "host/com/interface_table.h"

namespace kvx {
namespace host {
namespace {

// Under AddressSanitizer every buffer's storage is a heap block of exactly
// its size, so that a plug-in reading or writing past the end of a buffer
// is reported; storage is reused only in the other builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseStorage = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kReuseStorage = false;
#else
constexpr bool kReuseStorage = true;
#endif
#else
constexpr bool kReuseStorage = true;
#endif

// The storage of buffers let go, kept for the next buffers of about the
// same size: a stream of decoded blocks, each in a buffer of its own that
// lives until the device has played it, then needs no new heap block per
// block. Bounded in count and size, and safe from any thread.
class StoragePool {
 public:
  // Storage with room for `size` bytes, or an empty vector.
  std::vector<uint8_t> Take(size_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].capacity() >= size && kept_[i].capacity() <= 2 * size) {
        std::vector<uint8_t> storage = std::move(kept_[i]);
        if (i + 1 != kept_.size()) kept_[i] = std::move(kept_.back());
        kept_.pop_back();
        return storage;
      }
    }
    return {};
  }

  void Give(std::vector<uint8_t>&& storage) {
    if (!kReuseStorage || storage.capacity() < kSmallest || storage.capacity() > kLargest) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.size() >= kMostKept) return;
    storage.clear();
    kept_.push_back(std::move(storage));
  }

 private:
  // Smaller blocks come quickly from the heap's own caches; larger ones are
  // not worth holding on to.
  static constexpr size_t kSmallest = 1024;
  static constexpr size_t kLargest = 65536;
  // More than a device holds ahead (a second of 48 kHz stereo in blocks of
  // 2048 frames is 24), at most 4 MB.
  static constexpr size_t kMostKept = 64;

  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> kept_;
};

StoragePool& Pool() {
  static StoragePool* pool = new StoragePool;  // never destroyed: buffers may outlive static teardown
  return *pool;
}

}  // namespace

Buffer::Buffer() : HostObject("Buffer") {}

Buffer::~Buffer() { Pool().Give(std::move(bytes_)); }

ComRef<Buffer> Buffer::Create() {
  Buffer* buffer = new (std::nothrow) Buffer;
  if (buffer == nullptr) return {};
  return ComRef<Buffer>::Retain(buffer);
}

ComRef<Buffer> Buffer::CreateFrom(const uint8_t* bytes, uint32_t size) {
  ComRef<Buffer> ref = Create();
  if (ref && Failed(ref->Assign(bytes, size))) return {};
  return ref;
}

ComRef<Buffer> Buffer::CreateFrom(const std::vector<uint8_t>& bytes) {
  return CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

ComRef<Buffer> Buffer::Adopt(std::vector<uint8_t>&& bytes) {
  if (!kReuseStorage && bytes.capacity() != bytes.size()) return CreateFrom(bytes);
  ComRef<Buffer> ref = Create();
  if (ref) ref->bytes_ = std::move(bytes);
  return ref;
}

ComRef<Buffer> Buffer::CreateText(std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return CreateFrom(bytes);
}

Result Buffer::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IBuffer>(this)},
      {&kIidBuffer, Row<IBuffer>(this)},
      {&kIidHostBuffer, Row<IBuffer>(this)},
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
  if (source == nullptr && size != 0) return kInvalidArg;
  if (Shared()) return kWrongState;
  try {
    const uint8_t* begin = bytes_.data();
    if (!kReuseStorage || (source != nullptr && begin != nullptr && source >= begin &&
                           source < begin + bytes_.capacity())) {
      // Built aside, exactly the size: `source` may point into this very
      // buffer.
      std::vector<uint8_t> copy(source, source + size);
      bytes_.swap(copy);
    } else {
      // Reuses the storage when it is large enough, or the pool's; otherwise
      // the new storage is made before the old is let go, so a failure
      // changes nothing.
      if (bytes_.capacity() < size) {
        if (std::vector<uint8_t> kept = Pool().Take(size); kept.capacity() > 0) {
          bytes_.swap(kept);
          Pool().Give(std::move(kept));
        }
      }
      bytes_.assign(source, source + size);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kOk;
}

Result Buffer::Resize(uint32_t size) {
  if (Shared()) return kWrongState;
  try {
    bytes_.resize(size);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;  // std::vector leaves the contents as they were
  }
  return kOk;
}

uint32_t Buffer::Size() { return static_cast<uint32_t>(bytes_.size()); }

uint8_t* Buffer::Data() { return bytes_.empty() ? &empty_ : bytes_.data(); }

ComRef<Buffer> AsHostBuffer(IBuffer* buffer) {
  if (buffer == nullptr) return {};
  IBuffer* own = nullptr;
  if (Failed(buffer->QueryInterface(kIidHostBuffer, reinterpret_cast<void**>(&own))) ||
      own == nullptr) {
    return {};
  }
  // Only a host Buffer answers the identifier, with the IBuffer it is.
  return ComRef<Buffer>::Adopt(static_cast<Buffer*>(own));
}

std::vector<uint8_t> BufferBytes(IBuffer* buffer) {
  if (buffer == nullptr) return {};
  const uint8_t* data = buffer->Data();
  uint32_t size = buffer->Size();
  if (data == nullptr || size == 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

std::string BufferText(IBuffer* buffer) {
  std::vector<uint8_t> bytes = BufferBytes(buffer);
  std::size_t length = 0;
  while (length < bytes.size() && bytes[length] != 0) ++length;
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

bool HoldsText(IBuffer* buffer) {
  std::vector<uint8_t> bytes = BufferBytes(buffer);
  if (bytes.empty() || bytes.back() != 0) return false;
  return std::memchr(bytes.data(), 0, bytes.size() - 1) == nullptr;
}

}  // namespace host
}  // namespace kvx
