// dll_access_object.cc: opening host libraries by type with the loader.
#include "host/objects/dll_access_object.h"

#include <dlfcn.h>

#include <new>

#include "host/com/interface_table.h"
#include "host/objects/object_factory.h"
#include "host/com/trace.h"

namespace kvx {
namespace host {

// Maps library types to directories and loads one shared library per object from them. Open joins
// the type's directory to the file name, passes the path to dlopen and keeps the handle, which
// GetSymbol searches and the destructor closes. RegisterDllAccessClass makes such objects
// available through the object factory.
LibraryDirectories LibraryDirectories::BuildTree() {
  LibraryDirectories directories;
  directories.Set(DT_Plugins, KVX_BUILD_PLUGIN_DIR);
  directories.Set(DT_Codecs, KVX_BUILD_CODEC_DIR);
  return directories;
}

void LibraryDirectories::Set(uint32_t type, const std::string& directory) {
  // Types that differ only above bit 15 share an entry: 0x10002 and 2 both give key 2.
  const auto key = static_cast<uint16_t>(type);
  if (directory.empty()) {
    directories_.erase(key);
    return;
  }
  directories_[key] = directory.back() == '/' ? directory : directory + "/";
}

std::string LibraryDirectories::DirectoryFor(uint32_t type) const {
  auto found = directories_.find(static_cast<uint16_t>(type));
  return found != directories_.end() ? found->second : std::string();
}

std::string LibraryDirectories::PathFor(const char* fileName, uint32_t type) const {
  // A bare name without a slash makes dlopen search the loader's own library paths.
  return DirectoryFor(type) + fileName;
}

ComRef<DllAccessObject> DllAccessObject::Create(const LibraryDirectories& directories) {
  return ComRef<DllAccessObject>::Retain(new (std::nothrow) DllAccessObject(directories));
}

DllAccessObject::DllAccessObject(const LibraryDirectories& directories)
    : HostObject("DllAccess"), directories_(directories) {}

DllAccessObject::~DllAccessObject() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result DllAccessObject::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IDllAccess>(this)},
      {&kClsidDllAccess, Row<IDllAccess>(this)},
  };
  return AnswerQuery("DllAccess", rows, iid, out);
}

Result DllAccessObject::Open(const char* fileName, uint32_t libraryType) {
  Result rc = kOk;
  if (fileName == nullptr) {
    rc = kInvalidArg;
  } else if (handle_ != nullptr) {
    rc = kWrongState;  // one library per object; the open one stays
  } else {
    // The refusals above leave the path and error of the earlier attempt in place. A failed load
    // leaves handle_ null, so Open can be tried again.
    lastPath_ = directories_.PathFor(fileName, libraryType);
    handle_ = dlopen(lastPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror clears its message when read, so it is read once, straight after the failed dlopen.
    const char* error = handle_ == nullptr ? dlerror() : nullptr;
    lastError_ = error != nullptr ? error : (handle_ == nullptr ? "cannot load" : "");
    if (handle_ == nullptr) rc = kFail;
  }
  TraceCall("DllAccess", "Open", rc);
  return rc;
}

void* DllAccessObject::GetSymbol(const char* name) {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void RegisterDllAccessClass(ObjectFactory& factory, const LibraryDirectories& directories) {
  // The lambda holds its own copy of the table, so the caller's need not outlive this call.
  factory.Register(kClsidDllAccess, [directories](void** out) -> Result {
    ComRef<DllAccessObject> object = DllAccessObject::Create(directories);
    if (!object) return kOutOfMemory;
    return object->QueryInterface(kClsidDllAccess, out);
  });
}

}  // namespace host
}  // namespace kvx
