// fuzz_records.h: the record layout that the stream-header, renderer and
// decoder fuzz targets read their input in, and that the seed generator
// writes.
//
// An input is a run of records, each a tag byte, a 16-bit little-endian
// length and that many bytes. A length that runs past the end of the input
// is cut to what is left, so every byte string is some run of records and
// the fuzzer never wastes an input on a framing error. Header-only: the
// targets and the seed generator share it.
#ifndef KVX_FUZZ_FUZZ_RECORDS_H_
#define KVX_FUZZ_FUZZ_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvx {
namespace fuzz {

struct Record {
  uint8_t tag;
  const uint8_t* data;  // borrowed from the input
  size_t size;
};

class RecordReader {
 public:
  RecordReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next record; false at the end of the input (a lone tag byte or a
  // tag with half a length ends it too).
  bool Next(Record* record) {
    if (size_ - offset_ < 3) return false;
    record->tag = data_[offset_];
    size_t length = data_[offset_ + 1] | (data_[offset_ + 2] << 8);
    offset_ += 3;
    if (length > size_ - offset_) length = size_ - offset_;
    record->data = data_ + offset_;
    record->size = length;
    offset_ += length;
    return true;
  }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t offset_ = 0;
};

// Reads fixed-width little-endian fields from a record; a field past the
// record's end reads as 0, so that a short record still means something.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit FieldReader(const Record& record) : FieldReader(record.data, record.size) {}

  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  int32_t I32() {
    const uint32_t bits = U32();
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // What the fields did not take.
  const uint8_t* rest() const { return data_ + offset_; }
  size_t restSize() const { return size_ - offset_; }

 private:
  uint64_t Take(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      if (offset_ < size_) value |= static_cast<uint64_t>(data_[offset_++]) << (8 * i);
    }
    return value;
  }

  const uint8_t* const data_;
  const size_t size_;
  size_t offset_ = 0;
};

// Builds inputs, for the seed generator.
class RecordWriter {
 public:
  RecordWriter& Add(uint8_t tag, const std::vector<uint8_t>& bytes) {
    const size_t length = bytes.size() < 0xFFFF ? bytes.size() : 0xFFFF;
    out_.push_back(tag);
    out_.push_back(static_cast<uint8_t>(length));
    out_.push_back(static_cast<uint8_t>(length >> 8));
    out_.insert(out_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// Little-endian field writers matching FieldReader.
inline void PutU8(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }
inline void PutU16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace fuzz
}  // namespace kvx

#endif  // KVX_FUZZ_FUZZ_RECORDS_H_
