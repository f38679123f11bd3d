// error_messages.h: the host's error-message sink (IErrorMessages), which
// records every report the plug-in sends: its debug texts arrive here.
//
// Owned by the host context. The renderer reports from the host's packet and
// time-sync threads and from the audio stream's thread, so the record is a
// thread-safe list. Echo to standard error is off unless asked for (the
// player's --debug).
#ifndef KVX_HOST_OBJECTS_ERROR_MESSAGES_H_
#define KVX_HOST_OBJECTS_ERROR_MESSAGES_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "host/com/accounting.h"
#include "host/com/record_list.h"

namespace kvx {
namespace host {

// One Report call, as it arrived.
struct ErrorReport {
  uint32_t facility;
  uint32_t code;
  uint32_t level;
  std::string text;
  bool extraGiven;  // whether the last argument was not null
};

class ErrorMessages final : public HostObject<IErrorMessages> {
 public:
  static ComRef<ErrorMessages> Create();

  // IUnknown: IUnknown and IErrorMessages.
  Result QueryInterface(const Iid& iid, void** out) override;
  // Records the report; a null text is kInvalidArg and records nothing.
  Result Report(uint32_t facility, uint32_t code, uint32_t level, const char* text,
                void* extra) override;

  // Host-only.
  std::vector<ErrorReport> Reports() const;
  // Just the texts, in order.
  std::vector<std::string> Texts() const;
  void Clear();
  // Echo every report to standard error as it arrives.
  void SetEcho(bool echo);
  // Keeps only the reports `keep` accepts from now on (all when empty): a
  // player that counts one kind of report need not keep every debug text.
  void KeepOnly(std::function<bool(const ErrorReport&)> keep);
  // The same for a player that wants reports of one facility and code
  // alone: `keep` sees only those, and every other report (the renderer's
  // debug texts, a few for each block) is let go as it arrives, before it is
  // put together and without the lock. Echoing still shows them all.
  void KeepOnly(uint32_t facility, uint32_t code, std::function<bool(const ErrorReport&)> keep);

 private:
  ErrorMessages();
  ~ErrorMessages() override = default;

  RecordList<ErrorReport> reports_;
  std::mutex keepMutex_;
  std::function<bool(const ErrorReport&)> keep_;  // under keepMutex_
  // The one facility and code kept, when `oneKind_`.
  std::atomic<bool> oneKind_{false};
  std::atomic<uint32_t> facility_{0};
  std::atomic<uint32_t> code_{0};
  ErrorReport arriving_{};  // the report being taken, under keepMutex_
  std::atomic<bool> echo_{false};
};

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_ERROR_MESSAGES_H_
