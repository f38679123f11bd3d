// string_map.h: StringMap, a hash map from SharedString keys to SharedString
// values that remembers the order in which keys were first added.
//
// Elements are only ever added (or given new values), never removed one by
// one, so they live in one array in the order their keys arrived, and each
// hash bucket is a small list of indices into that array. Keys compare byte
// for byte ("A" and "a" are two keys). The bucket table is created on first
// write, so a map that is only read allocates nothing.
//
// Memory is allocated with new (std::nothrow); an add that cannot get memory
// reports it through its result and stores nothing. No lock: the map belongs
// to one object and is used by one thread at a time under its rules.
#ifndef KVX_PLUGIN_SUPPORT_STRING_MAP_H_
#define KVX_PLUGIN_SUPPORT_STRING_MAP_H_

#include <cstdint>

#include "plugin/support/shared_string.h"

namespace kvx {

class StringMap {
 public:
  // An element's position: its index in the element array plus 1; 0 is no
  // position (an empty map, the end of an iteration, a failed add).
  using Position = uint32_t;

  static constexpr uint16_t kDefaultBucketCount = 101;
  static constexpr int32_t kBucketGrowthStep = 5;

  // `growthStep` is how many elements the element array grows by; 0 doubles
  // it, starting at 16. Allocates nothing.
  explicit StringMap(int32_t growthStep = 0);
  ~StringMap();
  StringMap(const StringMap&) = delete;
  StringMap& operator=(const StringMap&) = delete;

  // The hash every map uses: the XOR of the key's successive 4-byte groups
  // read as little-endian numbers, a short last group padded with zeros.
  static uint32_t HashKey(const char* key);

  // When `key` is present, assigns its value to `value` and returns true.
  // False (and nothing allocated) on a map never written to.
  bool Lookup(const char* key, SharedString& value) const;
  // The stored value of `key`, or null when it is absent. Valid until that
  // key is given a new value or the map is destroyed.
  const SharedString* FindValue(const char* key) const;
  // Stores `value` (null stores "") under `key`, replacing the value of a key
  // already present without moving it in the order. Returns the element's
  // position, or 0 when memory ran out (nothing stored then).
  Position SetAt(const char* key, const char* value);
  // The value of `key`, added with an empty value when absent. When the key
  // cannot be added for lack of memory, the result is a spare empty string
  // owned by the map, so a write through it changes no shared value.
  SharedString& ValueFor(const char* key);

  // Number of elements.
  int32_t Count() const { return size_; }
  // The first element's position, or 0 for an empty map.
  Position StartPosition() const { return size_ > 0 ? 1 : 0; }
  // Gives the key and value at `position` and moves it to the next element
  // (0 after the last). False, with `position` set to 0 and the outputs
  // untouched, for a position that names no element.
  bool GetNext(Position& position, SharedString& key, SharedString& value) const;

  // Drops every element and the buckets: the map is as freshly constructed.
  void RemoveAll();

 private:
  struct Element {
    SharedString key;
    SharedString value;
  };
  // The indices of the elements whose keys hash to this bucket, in the
  // order they were added.
  struct Bucket {
    int32_t* indices = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
  };

  // Index of `key`'s element in `bucket`, or -1.
  int32_t IndexInBucket(const Bucket& bucket, const char* key) const;
  Bucket* BucketFor(const char* key) const;
  bool EnsureBuckets();
  // Adds `key` with `value` at the end of the element array and of its
  // bucket; the new index, or -1 when memory ran out.
  int32_t Add(Bucket& bucket, const char* key, const char* value);
  bool GrowElements();
  static bool GrowBucket(Bucket& bucket);

  Element* elements_ = nullptr;  // in the order keys were first added
  int32_t size_ = 0;             // elements in use
  int32_t capacity_ = 0;         // elements allocated
  int32_t growthStep_;           // 0: double, at least 16
  Bucket* buckets_ = nullptr;    // created by the first write
  uint16_t bucketCount_ = 0;     // 0 until the buckets exist
  SharedString spare_;           // ValueFor's answer when an add fails
};

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_STRING_MAP_H_
