// foreign_buffer.h: ForeignBuffer, a buffer object that is not the host's,
// as a plug-in's own would be: it counts the references held on it and
// lives on the test's stack, so its last Release destroys nothing.
#ifndef KVX_TESTS_SUPPORT_FOREIGN_BUFFER_H_
#define KVX_TESTS_SUPPORT_FOREIGN_BUFFER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "contract/interface_table.h"
#include "contract/interfaces.h"

namespace kvx {

class ForeignBuffer final : public IBuffer {
 public:
  explicit ForeignBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {{&kIidBuffer, AsUnknown<IBuffer>(this)}};
    return FindInterface(table, iid, out);
  }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override { return --references_; }
  Result DataAndSize(uint8_t** data, uint32_t* size) override {
    *data = Data();
    *size = Size();
    return kOk;
  }
  Result Assign(const uint8_t* source, uint32_t size) override {
    bytes_.assign(source, source + size);
    return kOk;
  }
  Result Resize(uint32_t size) override {
    bytes_.resize(size);
    return kOk;
  }
  uint32_t Size() override { return static_cast<uint32_t>(bytes_.size()); }
  uint8_t* Data() override { return bytes_.data(); }
  uint32_t references() const { return references_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t references_ = 1;
};

}  // namespace kvx

#endif  // KVX_TESTS_SUPPORT_FOREIGN_BUFFER_H_
