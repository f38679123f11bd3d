// dll_access.cc: opening libraries by type, symbol look-up, closing.
#include "plugin/dll/dll_access.h"

#include <cstring>
#include <new>

#include "plugin/dll/dll_access_paths.h"
#include "plugin/support/shared_string.h"

namespace kvx {

// Joins a directory from the path table to a file name and drives one LibraryHandle through open,
// look-up and close. Open makes a fresh handle each time, and GetSymbol and Close refuse to work
// until isOpen_ is set. Failures go into the shared error code and an owned copy of the text,
// which the next operation may replace.
DllAccess::DllAccess(HandleFactory createHandle) : createHandle_(createHandle) {}

DllAccess::~DllAccess() {
  if (isOpen_ != 0) (void)Close();
  delete[] errorText_;
  delete[] fileName_;
}

void DllAccess::ReplaceText(char*& owned, const char* text) {
  // The old text is freed before the copy is made, so `text` must not point into `owned`.
  delete[] owned;
  size_t size = strlen(text) + 1;
  owned = new (std::nothrow) char[size];
  if (owned != nullptr) memcpy(owned, text, size);
}

void DllAccess::TakeHandleErrorText() {
  // Copied at once, because the handle's text lasts only until the next call into the loader.
  const char* text = handle_->GetErrorText();
  if (text != nullptr) ReplaceText(errorText_, text);
}

void DllAccess::Fail(uint32_t code, const char* text) {
  errorCode_ = code;
  ReplaceText(errorText_, text);
}

uint32_t DllAccess::Open(const char* name, uint32_t type) {
  if (name == nullptr) {
    Fail(1, kInvalidNameText);
    return errorCode_;
  }
  // The library already open stays open and usable; only the code and text change.
  if (isOpen_ != 0) {
    Fail(1, kAlreadyOpenText);
    return errorCode_;
  }
  handle_.reset();  // left over from an earlier failed Open
  handle_ = createHandle_();
  if (handle_ == nullptr) {
    Fail(1, kNoMemoryText);
    return errorCode_;
  }

  DllAccessPaths* paths = handle_->GetAccessPaths();
  uint16_t libraryType = static_cast<uint16_t>(type & 0xFFFFu);
  const char* directory = nullptr;
  if (libraryType != DT_NotDef && paths != nullptr) directory = paths->GetPathForType(libraryType);
  // With "/opt/codecs/" stored for the type and the name "wma9.so", the path becomes
  // "/opt/codecs/wma9.so".
  SharedString path(directory);
  // A path cut short would open some other file than the one asked for.
  if ((directory != nullptr && path.Length() == 0) || !path.Append(name)) {
    Fail(1, kNoMemoryText);
    return errorCode_;
  }

  errorCode_ = handle_->Open(path.Text());
  if (errorCode_ != 0) {
    TakeHandleErrorText();
    return errorCode_;
  }
  // Must be set before the look-up below, since GetSymbol answers null while this is 0.
  isOpen_ = 1;
  ReplaceText(errorText_, "");
  ReplaceText(fileName_, path.Text());

  // A library without its own SetDLLAccessPath is no error: the failed
  // look-up's code is cleared again, its text stays.
  void* setter = GetSymbol("SetDLLAccessPath");
  if (setter != nullptr && paths != nullptr) {
    (void)paths->PassPathsTo(reinterpret_cast<SetAccessPathFn>(setter));
  }
  errorCode_ = 0;
  return errorCode_;
}

void* DllAccess::GetSymbol(const char* name) {
  if (isOpen_ == 0) {
    Fail(2, kNotLoadedText);
    return nullptr;
  }
  void* address = handle_->GetSymbol(name);
  if (address != nullptr) return address;
  errorCode_ = 2;
  TakeHandleErrorText();
  return nullptr;
}

uint32_t DllAccess::Close() {
  if (isOpen_ == 0) {
    Fail(1, kNotLoadedText);
    return errorCode_;
  }
  errorCode_ = handle_->Close();
  if (errorCode_ != 0) {
    TakeHandleErrorText();
  } else {
    ReplaceText(errorText_, "");
  }
  isOpen_ = 0;
  ReplaceText(fileName_, "");
  // Released last, because TakeHandleErrorText above still reads from the handle.
  handle_.reset();
  return errorCode_;
}

}  // namespace kvx
