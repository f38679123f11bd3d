// shared_string.h: SharedString, a text value whose characters live in a
// reference-counted block shared by its copies until one of them changes.
//
// Copying a string shares the block and costs no allocation; the first change
// made through one copy gives it a block of its own (copy on write). The empty
// string has no block at all. The block's count is a plain integer: a string
// and all its copies belong to one object and are used by one thread at a
// time under that object's rules.
//
// Memory is allocated with new (std::nothrow). An operation that cannot get
// the memory it needs returns false and leaves the string as it was; a
// constructor that cannot gives the empty string.
#ifndef KVX_PLUGIN_SUPPORT_SHARED_STRING_H_
#define KVX_PLUGIN_SUPPORT_SHARED_STRING_H_

#include <cstdint>

namespace kvx {

class SharedString {
 public:
  constexpr SharedString() noexcept : block_(nullptr) {}
  // A null or empty text gives the empty string (no block).
  explicit SharedString(const char* text);
  // At most `n` bytes of `text`, stopping at its first NUL. A null text, an
  // `n` of 0 or less or a text that starts with NUL give the empty string.
  SharedString(const char* text, int32_t n);

  SharedString(const SharedString& other) noexcept;
  SharedString& operator=(const SharedString& other) noexcept;
  SharedString(SharedString&& other) noexcept;
  SharedString& operator=(SharedString&& other) noexcept;
  ~SharedString();

  // Replaces the text (a null text gives ""). A string that already has a
  // block keeps it, even for "".
  bool Assign(const char* text);
  SharedString& operator=(const char* text) {
    Assign(text);
    return *this;
  }

  // Appends `n` bytes of `bytes`; nothing for `n` of 0 or less. `bytes` may
  // point into this string's own text.
  bool Append(const char* bytes, int32_t n);
  // Appends a NUL-terminated text; a null text appends nothing.
  bool Append(const char* text);
  bool Append(const SharedString& other) { return Append(other.Text(), other.Length()); }
  // Appends the decimal digits of `value`.
  bool AppendNumber(uint32_t value);
  SharedString& operator+=(const char* text) {
    Append(text);
    return *this;
  }
  SharedString& operator+=(const SharedString& other) {
    Append(other);
    return *this;
  }

  // Index of the first `c`, or -1 when it does not occur (always -1 for the
  // empty string).
  int32_t Find(char c) const;
  // The first, respectively the last, min(n, Length()) characters.
  SharedString Left(int32_t n) const;
  SharedString Right(int32_t n) const;

  int32_t Length() const { return block_ != nullptr ? block_->length : 0; }
  // The characters, NUL-terminated; "" for the empty string. Valid until this
  // string changes or is destroyed.
  const char* Text() const { return block_ != nullptr ? block_->chars : ""; }

  // How many strings share this one's block (0 without a block), and the
  // block's size in bytes, the NUL included.
  int32_t ShareCountForTesting() const { return block_ != nullptr ? block_->refCount : 0; }
  int32_t CapacityForTesting() const { return block_ != nullptr ? block_->capacity : 0; }

 private:
  struct Block {
    int32_t refCount;  // strings sharing this block
    int32_t length;    // characters before the terminating NUL
    int32_t capacity;  // bytes in chars, the NUL included
    char* chars;       // owned, NUL-terminated
  };

  // A new block holding `n` bytes of `bytes` and a NUL in `capacity` bytes
  // (capacity > n); null when memory ran out.
  static Block* NewBlock(const char* bytes, int32_t n, int32_t capacity);
  // Drops this string's reference, freeing the block when it was the last.
  void ReleaseBlock();
  // Makes sure no other string shares the block; false when the private copy
  // could not be made.
  bool MakeOwn();

  Block* block_;  // null for the empty string
};

// A new string: a copy of `left` with `right` appended.
SharedString operator+(const SharedString& left, const SharedString& right);
SharedString operator+(const SharedString& left, const char* right);

// The process-wide empty string, built when the library loads and destroyed
// when it unloads.
const SharedString& EmptyString();

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_SHARED_STRING_H_
