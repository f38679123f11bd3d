// log.cc: the process-wide log state and its set-up through the host.
#include "plugin/support/log.h"

#include <cstdarg>
#include <new>

#include "contract/com_ref.h"

namespace kvx {
namespace {

// The process-wide log state. It is created on first use and deliberately
// never destroyed: no destructor may release these references when the
// plug-in is unloaded (see log.h), and only ResetLogStateForTesting empties
// it.
struct LogState {
  // The host's library-access object of the latest attempt, which keeps the
  // log library loaded.
  ComRef<IDllAccess> dllAccess;
  // Made by the library's entry point. Once set, the log system counts as
  // set up and InitLogSystem does nothing more.
  ComRef<ILogSystem> logSystem;
  // The log system's source-position interface, or empty.
  ComRef<ILogPosition> position;
  // The writer from the log system's writer source, or empty.
  ComRef<ILogWriter> writer;
};

// Built in place, in the library's own static storage, on first use: no
// heap block is left behind when the library is unloaded, and no destructor
// runs.
LogState& State() {
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  static LogState* state = new (storage) LogState();
  return *state;
}

// Steps after the library is open: the log system, its host attachment,
// its position and its writer. The factory is released by the caller.
void CreateLogSystem(LogState& state, IUnknown* context) {
  auto create = reinterpret_cast<CreateLogSystemFn>(state.dllAccess->GetSymbol(kLogEntryPoint));
  if (create == nullptr) return;
  IUnknown* made = nullptr;
  if (Failed(create(&made)) || made == nullptr) return;
  // The entry point hands out the log system through its primary interface.
  state.logSystem = ComRef<ILogSystem>::Adopt(static_cast<ILogSystem*>(made));

  // The log system may want the host; a plain success is required before it
  // is attached, since other success codes do not promise an IPlugin.
  {
    ComRef<IPlugin> plugin;
    if (state.logSystem.QueryInto(kIidPlugin, plugin) == kOk && plugin) {
      (void)plugin->AttachHost(context);
    }
  }

  if (Failed(state.logSystem.QueryInto(kIidLogPosition, state.position))) {
    state.position.Reset();
    return;
  }

  ComRef<IUnknown> source;
  if (Failed(ForgetOnFailure(state.logSystem->GetWriterSource(source.Put()), source))) return;
  if (source) (void)source.QueryInto(kIidLogWriter, state.writer);
}

}  // namespace

void InitLogSystem(IUnknown* context) {
  LogState& state = State();
  if (context == nullptr || state.logSystem) return;

  ComRef<IObjectFactory> factory = QueryAs<IObjectFactory>(context, kIidObjectFactory);
  if (!factory) return;

  // A failed attempt leaves nothing behind: what it put there is forgotten.
  if (Failed(ForgetOnFailure(
          factory->CreateInstance(kClsidDllAccess, state.dllAccess.PutVoid()), state.dllAccess)) ||
      !state.dllAccess) {
    return;
  }
  // Whether Open worked is read from IsOpen alone.
  (void)state.dllAccess->Open(kLogLibraryName, DT_Plugins);
  if (state.dllAccess->IsOpen() == 0) return;

  CreateLogSystem(state, context);
}

void LogSourcePosition(const char* file, uint32_t line) {
  ILogPosition* position = State().position.Get();
  if (position != nullptr) (void)position->SetSourcePosition(file, line);
}

void LogMessage(uint32_t code, const char* format, ...) {
  ILogWriter* writer = State().writer.Get();
  if (writer == nullptr || writer->IsEnabled() == 0) return;
  va_list args;
  va_start(args, format);
  (void)writer->WriteMessage(kLogCategory, kLogLevel, code, -1, format, args);
  va_end(args);
}

void ResetLogStateForTesting() {
  LogState& state = State();
  // The writer and position go before the log system, and the library-access
  // object last: it unloads the library that owns their code.
  state.writer.Reset();
  state.position.Reset();
  state.logSystem.Reset();
  state.dllAccess.Reset();
}

}  // namespace kvx
