// shared_string.cc: the copy-on-write string.
//
// Whenever characters are replaced by a larger array, the new array is
// filled before the old one is freed, so a source text that points into this
// string's own characters stays readable for the whole operation.
#include "plugin/support/shared_string.h"

#include <cstring>
#include <new>

#include "plugin/support/bounded_text.h"

namespace kvx {
namespace {

// Lengths and capacities are 32-bit; a text this long cannot be held.
constexpr size_t kMaxLength = 0x7FFFFFFEu;

}  // namespace

// The caller receives the only reference. `capacity` may exceed n + 1 but not be smaller, because
// the NUL is written at index n.
SharedString::Block* SharedString::NewBlock(const char* bytes, int32_t n, int32_t capacity) {
  Block* block = new (std::nothrow) Block;
  if (block == nullptr) return nullptr;
  block->chars = new (std::nothrow) char[capacity];
  if (block->chars == nullptr) {
    // The block header is already allocated here and would leak if only null were returned.
    delete block;
    return nullptr;
  }
  if (n > 0) memcpy(block->chars, bytes, static_cast<size_t>(n));
  block->chars[n] = '\0';
  block->refCount = 1;
  block->length = n;
  block->capacity = capacity;
  return block;
}

SharedString::SharedString(const char* text) : block_(nullptr) {
  if (text == nullptr || text[0] == '\0') return;
  size_t length = strlen(text);
  // The limit keeps room for the NUL: 0x7FFFFFFE + 1 is 0x7FFFFFFF, the largest int32_t.
  if (length > kMaxLength) return;
  int32_t n = static_cast<int32_t>(length);
  block_ = NewBlock(text, n, n + 1);
}

SharedString::SharedString(const char* text, int32_t n) : block_(nullptr) {
  if (text == nullptr || n <= 0 || text[0] == '\0') return;
  if (static_cast<size_t>(n) > kMaxLength) return;
  // strnlen reads no further than n bytes, so `text` needs no NUL within them. The capacity still
  // follows n: ("ab", 5) gives length 2 and capacity 6.
  int32_t copied = static_cast<int32_t>(strnlen(text, static_cast<size_t>(n)));
  block_ = NewBlock(text, copied, n + 1);
}

SharedString::SharedString(const SharedString& other) noexcept : block_(other.block_) {
  if (block_ != nullptr) ++block_->refCount;
}

SharedString& SharedString::operator=(const SharedString& other) noexcept {
  // Strings that already share a block need no change of its count; two empty strings also end
  // here.
  if (block_ == other.block_) return *this;  // also covers assigning to itself
  if (other.block_ != nullptr) ++other.block_->refCount;
  ReleaseBlock();
  block_ = other.block_;
  return *this;
}

SharedString::SharedString(SharedString&& other) noexcept : block_(other.block_) {
  other.block_ = nullptr;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
  // Without this test a self-move would release the block and end up empty.
  if (this == &other) return *this;
  // Both strings may share one block: its count drops from 2 to 1, and the remaining reference is
  // the one taken over from `other`.
  ReleaseBlock();
  block_ = other.block_;
  other.block_ = nullptr;
  return *this;
}

SharedString::~SharedString() { ReleaseBlock(); }

void SharedString::ReleaseBlock() {
  if (block_ == nullptr) return;
  if (--block_->refCount == 0) {
    delete[] block_->chars;
    delete block_;
  }
  block_ = nullptr;
}

bool SharedString::MakeOwn() {
  // No block also counts as success, so callers deal with a null block_ before they write through
  // it.
  if (block_ == nullptr || block_->refCount <= 1) return true;
  // The private copy is cut to the exact length, dropping spare capacity; a following Append of at
  // least one byte therefore allocates again.
  Block* own = NewBlock(block_->chars, block_->length, block_->length + 1);
  if (own == nullptr) return false;
  // The other holders keep the old block alive, so a source text inside it
  // is still valid after this.
  --block_->refCount;
  block_ = own;
  return true;
}

bool SharedString::Assign(const char* text) {
  if (text == nullptr) text = "";
  size_t fullLength = strlen(text);
  if (fullLength > kMaxLength) return false;
  int32_t length = static_cast<int32_t>(fullLength);
  if (block_ == nullptr) {
    // Assigning "" to a string without a block allocates nothing.
    if (length == 0) return true;
    block_ = NewBlock(text, length, length + 1);
    return block_ != nullptr;
  }
  // Must precede every write to the characters, or the other holders would see their text change.
  if (!MakeOwn()) return false;
  if (block_->capacity < length + 1) {
    // The old characters are not kept: the whole text is replaced.
    char* chars = new (std::nothrow) char[length + 1];
    if (chars == nullptr) return false;
    memcpy(chars, text, static_cast<size_t>(length) + 1);
    delete[] block_->chars;
    block_->chars = chars;
    block_->capacity = length + 1;
  } else {
    // `text` may overlap the destination: assigning Text() + 2 of "abcdef" moves "cdef" and its
    // NUL to the front, which memcpy may not do.
    memmove(block_->chars, text, static_cast<size_t>(length) + 1);
  }
  block_->length = length;
  return true;
}

bool SharedString::Append(const char* bytes, int32_t n) {
  if (bytes == nullptr || n <= 0) return true;
  if (block_ == nullptr) {
    SharedString appended(bytes, n);
    // A leading NUL legitimately produces no block, so only a missing block for other bytes means
    // that it could not be made.
    if (appended.block_ == nullptr && bytes[0] != '\0') return false;
    *this = static_cast<SharedString&&>(appended);
    return true;
  }
  int32_t oldLength = block_->length;
  // Subtracting avoids overflow in the sum: at an old length of 0x7FFFFFF0, up to 14 more bytes
  // pass, and `needed` is then at most 0x7FFFFFFF.
  if (static_cast<size_t>(n) > kMaxLength - static_cast<size_t>(oldLength)) return false;
  if (!MakeOwn()) return false;
  int32_t needed = oldLength + n + 1;
  if (block_->capacity < needed) {
    char* chars = new (std::nothrow) char[needed];
    if (chars == nullptr) return false;
    memcpy(chars, block_->chars, static_cast<size_t>(oldLength));
    // `bytes` may lie in the old array, so it is copied before that array is freed.
    memcpy(chars + oldLength, bytes, static_cast<size_t>(n));
    delete[] block_->chars;
    block_->chars = chars;
    block_->capacity = needed;
  } else {
    memmove(block_->chars + oldLength, bytes, static_cast<size_t>(n));
  }
  // The appended bytes need not end in a NUL, and the old one has been overwritten or left behind.
  block_->chars[oldLength + n] = '\0';
  block_->length = oldLength + n;
  return true;
}

bool SharedString::Append(const char* text) {
  if (text == nullptr) return true;
  size_t length = strlen(text);
  if (length > kMaxLength) return false;
  // The length is measured before anything is written, so a string can append its own text: "ab"
  // becomes "abab" even though its NUL is overwritten.
  return Append(text, static_cast<int32_t>(length));
}

bool SharedString::AppendNumber(uint32_t value) {
  char digits[12];  // 4294967295 and the NUL fit with room to spare
  // The cast matches the argument to %lu, whatever the width of uint32_t's underlying type.
  FormatBounded(digits, sizeof digits, "%lu", static_cast<unsigned long>(value));
  return Append(digits);
}

int32_t SharedString::Find(char c) const {
  if (block_ == nullptr) return -1;
  // The search covers only the `length` characters, not the terminator behind them.
  const void* at = memchr(block_->chars, c, static_cast<size_t>(block_->length));
  return at != nullptr ? static_cast<int32_t>(static_cast<const char*>(at) - block_->chars) : -1;
}

SharedString SharedString::Left(int32_t n) const {
  // A negative n passes through, and the constructor turns it into the empty string. The result
  // gets its own block, even when it holds the whole text.
  int32_t count = n < Length() ? n : Length();
  return SharedString(Text(), count);
}

SharedString SharedString::Right(int32_t n) const {
  int32_t count = n < Length() ? n : Length();
  // Needed before the pointer is formed: with length 3 and n of -2, the start would be Text() + 5,
  // past the array. For "abcd" and n of 2 it is Text() + 2, giving "cd".
  if (count <= 0) return SharedString();
  return SharedString(Text() + (Length() - count), count);
}

SharedString operator+(const SharedString& left, const SharedString& right) {
  // The result first shares the block of `left`; Append gives it a private one before writing, so
  // `left` keeps its text. If Append fails, the result equals `left`.
  SharedString result(left);
  result.Append(right);
  return result;
}

SharedString operator+(const SharedString& left, const char* right) {
  SharedString result(left);
  // A null `right` appends nothing, and the result goes on sharing the block of `left`.
  result.Append(right);
  return result;
}

}  // namespace kvx
