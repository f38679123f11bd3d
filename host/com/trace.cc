// trace.cc: the host trace switch and its two line formats.
#include "host/com/trace.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvx {
namespace host {
namespace {

// -1 until first asked: then read once from the environment.
std::atomic<int> gTrace{-1};

// Cuts the text to fit. Both callers pass 16 bytes: the hex form takes 11 with its terminator,
// while a name longer than 15 characters loses its end.
void PrintResult(char* text, std::size_t size, Result rc) {
  const char* name = ResultName(rc);
  if (name != nullptr) {
    std::snprintf(text, size, "%s", name);
  } else {
    std::snprintf(text, size, "0x%08" PRIX32, static_cast<uint32_t>(rc));
  }
}

}  // namespace

bool HostTraceEnabled() {
  int state = gTrace.load(std::memory_order_relaxed);
  if (state < 0) {
    const char* value = std::getenv("KVX_HOST_TRACE");
    state = (value != nullptr && std::strcmp(value, "1") == 0) ? 1 : 0;
    // When the exchange fails it writes the value it found into `expected`, so `state` ends as 0
    // or 1 even if two threads read the environment at once.
    int expected = -1;
    // A SetHostTrace that ran meanwhile wins over the environment.
    if (!gTrace.compare_exchange_strong(expected, state)) state = expected;
  }
  return state == 1;
}

// Stored before the first trace call, this value is not negative, so the environment is not read
// at all.
void SetHostTrace(bool enabled) { gTrace.store(enabled ? 1 : 0, std::memory_order_relaxed); }

void TraceCall(const char* object, const char* call, Result rc) {
  if (!HostTraceEnabled()) return;
  char result[16];
  PrintResult(result, sizeof result, rc);
  std::fprintf(stderr, "host: %s.%s -> %s\n", object, call, result);
}

void TraceQuery(const char* object, const Iid& iid, Result rc) {
  if (!HostTraceEnabled()) return;
  char interfaceName[48];
  const char* name = IidName(iid);
  if (name != nullptr) {
    std::snprintf(interfaceName, sizeof interfaceName, "%s", name);
  } else {
    // An identifier without a name shows just its first three fields: 22 characters with the dots,
    // well inside the 48 bytes.
    std::snprintf(interfaceName, sizeof interfaceName, "%08" PRIX32 "-%04X-%04X-...",
                  iid.data1, static_cast<unsigned>(iid.data2), static_cast<unsigned>(iid.data3));
  }
  char result[16];
  PrintResult(result, sizeof result, rc);
  std::fprintf(stderr, "host: %s.QueryInterface(%s) -> %s\n", object, interfaceName, result);
}

}  // namespace host
}  // namespace kvx
