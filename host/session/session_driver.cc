// session_driver.cc: one session of a renderer on the virtual clock.
#include "host/session/session_driver.h"

#include <utility>

#include "host/session/session_core.h"
#include "host/session/virtual_clock.h"

namespace kvx {
namespace host {

SessionDriver::SessionDriver(SessionOptions options) : options_(std::move(options)) {}

SessionDriver::~SessionDriver() = default;

SessionResult SessionDriver::Run(ComRef<IUnknown> renderer, StreamSource& source) {
  SessionResult result;
  VirtualClock clock(options_.stepMs);
  // The core is a temporary, gone at the end of this statement, before the clock and result it
  // refers to; moving the renderer leaves no reference here to outlast the census check.
  SessionCore(options_, clock, source, result).Play(std::move(renderer));
  return result;
}

SessionResult SessionDriver::Run(PluginLoader& loader, StreamSource& source) {
  // The ComRef argument selects the other overload, so each plug-in session gets its own clock and
  // result.
  return SessionCore::PlayLoaded(
      loader, [&](ComRef<IUnknown> renderer) { return Run(std::move(renderer), source); });
}

}  // namespace host
}  // namespace kvx
