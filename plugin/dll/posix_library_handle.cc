// posix_library_handle.cc: dlopen with every signal blocked, and the rest of
// the POSIX loader calls.
#include "plugin/dll/posix_library_handle.h"

#include <dlfcn.h>
#include <signal.h>

#include <new>

namespace kvx {

PosixLibraryHandle::~PosixLibraryHandle() {
  if (library_ != nullptr) (void)Close();
}

uint32_t PosixLibraryHandle::Open(const char* path) {
  if (library_ != nullptr) (void)Close();
  sigset_t everything;
  sigset_t saved;
  sigfillset(&everything);
  sigprocmask(SIG_SETMASK, &everything, &saved);
  library_ = dlopen(path, RTLD_LAZY);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return library_ != nullptr ? 0 : 1;
}

uint32_t PosixLibraryHandle::Close() {
  if (library_ == nullptr) return 1;
  int rc = dlclose(library_);
  library_ = nullptr;  // whatever dlclose said, the handle is spent
  return rc == 0 ? 0 : 1;
}

void* PosixLibraryHandle::GetSymbol(const char* name) {
  // dlsym on a null handle would search the whole process (RTLD_DEFAULT).
  if (library_ == nullptr) return nullptr;
  return dlsym(library_, name);
}

const char* PosixLibraryHandle::GetErrorText() { return dlerror(); }

std::unique_ptr<LibraryHandle> CreateLibraryHandle() {
  return std::unique_ptr<LibraryHandle>(new (std::nothrow) PosixLibraryHandle());
}

}  // namespace kvx
