// dll_access.h: DllAccess, which opens one shared library of a given type,
// looks up its symbols and closes it again.
//
// The file name is put behind the directory the path table holds for the
// library's type; with no directory (or type DT_NotDef) the bare name goes to
// the platform's loader, which searches its own standard places. A library
// that exports SetDLLAccessPath is handed the whole path table as soon as it
// is open, so that it finds its own dependencies in the same places.
//
// Every operation keeps its outcome as a code (0 success, 1 a failed Open or
// Close, 2 a failed GetSymbol) and a text: one of the fixed texts below, or
// the loader's own. Nothing is thrown or logged.
//
// One owner, one thread at a time; no lock. Opening reads the process-wide
// path table, which the host must not change meanwhile. The decoder of a
// sub-stream owns one for its decoder library and destroys it, unloading the
// library, when the decoder is no longer needed.
#ifndef KVX_PLUGIN_DLL_DLL_ACCESS_H_
#define KVX_PLUGIN_DLL_DLL_ACCESS_H_

#include <cstdint>
#include <memory>

#include "contract/interfaces.h"
#include "plugin/dll/library_handle.h"

namespace kvx {

class DllAccess {
 public:
  // Makes the platform handle for each Open; tests pass their own.
  using HandleFactory = std::unique_ptr<LibraryHandle> (*)();

  // The fixed error texts.
  static constexpr const char* kInvalidNameText = "Invalid DLL name";
  static constexpr const char* kAlreadyOpenText = "DLL already open";
  static constexpr const char* kNoMemoryText = "Not enough memory";
  static constexpr const char* kNotLoadedText = "DLL not loaded";

  explicit DllAccess(HandleFactory createHandle = CreateLibraryHandle);
  // Closes an open library first.
  virtual ~DllAccess();
  DllAccess(const DllAccess&) = delete;
  DllAccess& operator=(const DllAccess&) = delete;

  // Opens `name` (a complete file name such as "wma9.so") for `type` (only
  // its low 16 bits count). Returns ErrorCode(): 0 when open, 1 otherwise;
  // a failed Open leaves the object closed and ready for another try.
  uint32_t Open(const char* name, uint32_t type);
  // The address of `name` in the open library, or null (code 2).
  void* GetSymbol(const char* name);
  // Unloads the library. Returns ErrorCode(); the object is closed
  // afterwards even when the platform reported a failure.
  uint32_t Close();

  // Nonzero from a successful Open until Close.
  uint32_t IsOpen() const { return isOpen_; }
  // The outcome of the last operation.
  uint32_t ErrorCode() const { return errorCode_; }
  // The last error's text, "" after a successful Open or Close, null before
  // any operation (or when no copy could be made). Valid until the next
  // operation.
  const char* ErrorText() const { return errorText_; }
  // The path handed to the platform for the open library, "" after Close,
  // null before any Open.
  const char* FileName() const { return fileName_; }

 private:
  // Replaces an owned text with a copy of `text`; null when no copy could
  // be made.
  static void ReplaceText(char*& owned, const char* text);
  // Takes the handle's error text, keeping the old one when it has none.
  void TakeHandleErrorText();
  void Fail(uint32_t code, const char* text);

  HandleFactory createHandle_;
  std::unique_ptr<LibraryHandle> handle_;  // null until the first Open
  uint32_t errorCode_ = 0;
  char* errorText_ = nullptr;  // owned
  uint32_t isOpen_ = 0;
  char* fileName_ = nullptr;   // owned
};

}  // namespace kvx

#endif  // KVX_PLUGIN_DLL_DLL_ACCESS_H_
