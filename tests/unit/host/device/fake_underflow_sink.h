// fake_underflow_sink.h: FakeSink, an underflow sink for the audio stream's
// tests, as the renderer is one: it counts its references and records every
// dry notification, and a test can make it act (write, say) from inside one.
// It lives on the test's stack, so its last Release destroys nothing.
#ifndef KVX_TESTS_UNIT_HOST_FAKE_UNDERFLOW_SINK_H_
#define KVX_TESTS_UNIT_HOST_FAKE_UNDERFLOW_SINK_H_

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "contract/interface_table.h"
#include "contract/interfaces.h"

namespace kvx {
namespace host {

class FakeSink final : public IUnderflowNotification {
 public:
  Result QueryInterface(const Iid& iid, void** out) override {
    const InterfaceEntry table[] = {
        {&kIidUnderflowNotification, AsUnknown<IUnderflowNotification>(this)}};
    return FindInterface(table, iid, out);
  }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }
  Result OnDryNotification(uint32_t streamTime, uint32_t needed) override {
    calls.push_back({streamTime, needed});
    return onDry ? onDry() : kOk;
  }

  uint32_t count = 0;  // references held on the sink
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // (stream time, needed)
  std::function<Result()> onDry;  // what a notification does; kOk when empty
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_TESTS_UNIT_HOST_FAKE_UNDERFLOW_SINK_H_
