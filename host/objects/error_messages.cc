// error_messages.cc: recording (and optionally echoing) the plug-in's reports.
#include "host/objects/error_messages.h"

#include <cstdio>
#include <new>

#include "host/com/interface_table.h"

namespace kvx {
namespace host {

// Turns each Report call into an ErrorReport, prints it if echo is on, passes it through the
// optional filter and appends it to the list. Reports and Texts read that list back. The echo flag
// is atomic and the filter has its own mutex, so both can change while other threads report.
ErrorMessages::ErrorMessages() : HostObject("ErrorMessages") {}

ComRef<ErrorMessages> ErrorMessages::Create() {
  return ComRef<ErrorMessages>::Retain(new (std::nothrow) ErrorMessages);
}

Result ErrorMessages::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IErrorMessages>(this)},
      {&kIidErrorMessages, Row<IErrorMessages>(this)},
  };
  return AnswerQuery("ErrorMessages", rows, iid, out);
}

Result ErrorMessages::Report(uint32_t facility, uint32_t code, uint32_t level, const char* text,
                             void* extra) {
  if (text == nullptr) return kInvalidArg;
  if (echo_.load(std::memory_order_relaxed)) {
    // The plug-in's texts end lines with CR LF: print them as lines.
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "[%u] %s\n", static_cast<unsigned>(level), line.c_str());
  }
  if (oneKind_.load(std::memory_order_acquire) &&
      (facility_.load(std::memory_order_relaxed) != facility ||
       code_.load(std::memory_order_relaxed) != code)) {
    return kOk;
  }
  // The report is put together in storage kept from one to the next, so a
  // player whose filter drops most of them (the renderer's debug texts)
  // allocates nothing for those.
  std::lock_guard<std::mutex> guard(keepMutex_);
  arriving_.facility = facility;
  arriving_.code = code;
  arriving_.level = level;
  arriving_.text.assign(text);
  arriving_.extraGiven = extra != nullptr;
  if (keep_ && !keep_(arriving_)) return kOk;
  reports_.Add(arriving_);
  return kOk;
}

void ErrorMessages::KeepOnly(std::function<bool(const ErrorReport&)> keep) {
  std::lock_guard<std::mutex> guard(keepMutex_);
  oneKind_.store(false, std::memory_order_release);
  keep_ = std::move(keep);
}

void ErrorMessages::KeepOnly(uint32_t facility, uint32_t code,
                             std::function<bool(const ErrorReport&)> keep) {
  std::lock_guard<std::mutex> guard(keepMutex_);
  keep_ = std::move(keep);
  facility_.store(facility, std::memory_order_relaxed);
  code_.store(code, std::memory_order_relaxed);
  oneKind_.store(true, std::memory_order_release);
}

std::vector<ErrorReport> ErrorMessages::Reports() const { return reports_.All(); }

std::vector<std::string> ErrorMessages::Texts() const {
  std::vector<std::string> texts;
  for (const ErrorReport& r : reports_.All()) texts.push_back(r.text);
  return texts;
}

void ErrorMessages::Clear() { reports_.Clear(); }

void ErrorMessages::SetEcho(bool echo) { echo_.store(echo, std::memory_order_relaxed); }

}  // namespace host
}  // namespace kvx
