// string_map.cc: the insertion-ordered string map.
#include "plugin/support/string_map.h"

#include <cstring>
#include <new>

namespace kvx {
namespace {

// The first growth of an element array with a growth step of 0.
constexpr int32_t kMinElementGrowth = 16;

// Gives a null key the text of an empty one, so null and "" hash alike and name the same element.
const char* KeyText(const char* key) { return key != nullptr ? key : ""; }

}  // namespace

StringMap::StringMap(int32_t growthStep) : growthStep_(growthStep) {}

StringMap::~StringMap() { RemoveAll(); }

// Ends in the constructed state, so the next write goes through EnsureBuckets and GrowElements
// again. growthStep_ and spare_ are left as they are.
void StringMap::RemoveAll() {
  delete[] elements_;
  elements_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  if (buckets_ != nullptr) {
    // Bucket has no destructor, so its index array must be freed here, before the table that
    // points to it goes.
    for (uint16_t i = 0; i < bucketCount_; ++i) delete[] buckets_[i].indices;
  }
  delete[] buckets_;
  buckets_ = nullptr;
  bucketCount_ = 0;
}

// "abcd" hashes to 0x64636261. A fifth byte 'e' (0x65) wraps round to the lowest place, and
// "abcde" gives 0x64636204.
uint32_t StringMap::HashKey(const char* key) {
  uint32_t hash = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(KeyText(key));
  // Byte by byte, shifted into its place within the group: the same as
  // reading each group as a little-endian word, whatever the machine.
  for (uint32_t i = 0; bytes[i] != '\0'; ++i) hash ^= uint32_t{bytes[i]} << (8 * (i % 4));
  return hash;
}

// The buckets must exist: bucketCount_ is 0 until then, and the remainder would divide by zero.
// FindValue, SetAt and ValueFor see to that first.
StringMap::Bucket* StringMap::BucketFor(const char* key) const {
  return &buckets_[HashKey(key) % bucketCount_];
}

// Different keys can share a bucket, so the text decides, not the hash. `key` must not be null
// here; callers pass it through KeyText.
int32_t StringMap::IndexInBucket(const Bucket& bucket, const char* key) const {
  for (int32_t i = 0; i < bucket.count; ++i) {
    int32_t index = bucket.indices[i];
    if (strcmp(elements_[index].key.Text(), key) == 0) return index;
  }
  return -1;
}

const SharedString* StringMap::FindValue(const char* key) const {
  if (buckets_ == nullptr) return nullptr;
  key = KeyText(key);
  int32_t index = IndexInBucket(*BucketFor(key), key);
  return index >= 0 ? &elements_[index].value : nullptr;
}

bool StringMap::Lookup(const char* key, SharedString& value) const {
  const SharedString* found = FindValue(key);
  if (found == nullptr) return false;
  value = *found;
  return true;
}

bool StringMap::EnsureBuckets() {
  if (buckets_ != nullptr) return true;
  buckets_ = new (std::nothrow) Bucket[kDefaultBucketCount];
  if (buckets_ == nullptr) return false;
  // Set only once the table exists, so after a failed allocation the map still counts as never
  // written to and the next write tries again.
  bucketCount_ = kDefaultBucketCount;
  return true;
}

bool StringMap::GrowElements() {
  int32_t step = growthStep_;
  // With a step of 0 the capacity goes 0, 16, 32, 64; with a step of 10 it goes 0, 10, 20, 30.
  if (step <= 0) step = capacity_ > kMinElementGrowth ? capacity_ : kMinElementGrowth;
  // The old array stays untouched until the new one is there, so a failure loses nothing.
  Element* grown = new (std::nothrow) Element[capacity_ + step];
  if (grown == nullptr) return false;
  // Moving a SharedString hands its block over without touching the count.
  for (int32_t i = 0; i < size_; ++i) {
    grown[i].key = static_cast<SharedString&&>(elements_[i].key);
    grown[i].value = static_cast<SharedString&&>(elements_[i].value);
  }
  delete[] elements_;
  elements_ = grown;
  capacity_ += step;
  return true;
}

bool StringMap::GrowBucket(Bucket& bucket) {
  int32_t* grown = new (std::nothrow) int32_t[bucket.capacity + kBucketGrowthStep];
  if (grown == nullptr) return false;
  // A bucket without entries may still have null indices, which memcpy must not be given even for
  // a length of 0.
  if (bucket.count > 0) {
    memcpy(grown, bucket.indices, sizeof(int32_t) * static_cast<size_t>(bucket.count));
  }
  delete[] bucket.indices;
  bucket.indices = grown;
  bucket.capacity += kBucketGrowthStep;
  return true;
}

// The index entry and both counts change last, so a failure before them leaves no trace but spare
// capacity.
int32_t StringMap::Add(Bucket& bucket, const char* key, const char* value) {
  if (size_ == capacity_ && !GrowElements()) return -1;
  if (bucket.count == bucket.capacity && !GrowBucket(bucket)) return -1;
  Element& element = elements_[size_];
  if (!element.key.Assign(key) || !element.value.Assign(value)) {
    // The slot lies beyond size_ and will be reused, so a key stored before the value failed is
    // let go here.
    element.key = SharedString();
    element.value = SharedString();
    return -1;
  }
  bucket.indices[bucket.count++] = size_;
  return size_++;
}

StringMap::Position StringMap::SetAt(const char* key, const char* value) {
  if (!EnsureBuckets()) return 0;
  key = KeyText(key);
  Bucket& bucket = *BucketFor(key);
  int32_t index = IndexInBucket(bucket, key);
  if (index >= 0) {
    if (!elements_[index].value.Assign(value)) return 0;
  } else {
    index = Add(bucket, key, value);
    if (index < 0) return 0;
  }
  return static_cast<Position>(index) + 1;
}

SharedString& StringMap::ValueFor(const char* key) {
  // Clears what an earlier caller may have written through the spare reference.
  spare_ = SharedString();
  if (!EnsureBuckets()) return spare_;
  key = KeyText(key);
  Bucket& bucket = *BucketFor(key);
  int32_t index = IndexInBucket(bucket, key);
  if (index < 0) index = Add(bucket, key, "");
  return index >= 0 ? elements_[index].value : spare_;
}

bool StringMap::GetNext(Position& position, SharedString& key, SharedString& value) const {
  if (position == 0 || position > static_cast<Position>(size_)) {
    position = 0;
    return false;
  }
  const Element& element = elements_[position - 1];
  key = element.key;
  value = element.value;
  // With two elements the position runs 1, 2, 0.
  position = position < static_cast<Position>(size_) ? position + 1 : 0;
  return true;
}

}  // namespace kvx
