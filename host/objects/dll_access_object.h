// dll_access_object.h: the host's library-access object, which the host's
// object factory makes for the library-access class id, and the host's table
// of library directories it opens from.
//
// A plug-in asks the host for one of these when it wants a library the host
// keeps (the log library among the host's plug-ins): Open(file name, library
// type) loads the file from the directory the host keeps for that type, or by
// the bare name when it keeps none, GetSymbol looks entry points up, IsOpen
// says whether a library is loaded. The library stays loaded until the last
// Release. Each object is used by one thread at a time; it counts in the
// host's census like every host object.
#ifndef KVX_HOST_OBJECTS_DLL_ACCESS_OBJECT_H_
#define KVX_HOST_OBJECTS_DLL_ACCESS_OBJECT_H_

#include <cstdint>
#include <map>
#include <string>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "host/com/accounting.h"

namespace kvx {
namespace host {

class ObjectFactory;

// Where the host keeps each kind of library: a directory per library type,
// each ending with "/".
class LibraryDirectories {
 public:
  // The build tree's lib/plugins/ for DT_Plugins and lib/codecs/ for
  // DT_Codecs.
  static LibraryDirectories BuildTree();

  // Sets the directory of `type`, adding a final "/" when it lacks one; an
  // empty directory removes the entry.
  void Set(uint32_t type, const std::string& directory);
  // The directory kept for `type`, or "" when there is none.
  std::string DirectoryFor(uint32_t type) const;
  // The path to hand the loader: the type's directory and the file name, or
  // the bare file name when the host keeps no directory for the type.
  std::string PathFor(const char* fileName, uint32_t type) const;

 private:
  std::map<uint16_t, std::string> directories_;
};

class DllAccessObject final : public HostObject<IDllAccess> {
 public:
  // A closed object opening from `directories`; empty on out of memory.
  static ComRef<DllAccessObject> Create(
      const LibraryDirectories& directories = LibraryDirectories::BuildTree());

  // IUnknown: IUnknown and the library-access class id (which doubles as
  // the identifier of its one interface).
  Result QueryInterface(const Iid& iid, void** out) override;

  // IDllAccess
  // kInvalidArg for no file name, kWrongState when a library is already
  // open, kFail when the loader cannot load the file (LastError() says
  // why). Only the low 16 bits of the type count.
  Result Open(const char* fileName, uint32_t libraryType) override;
  Result Reserved2() override { return kNotImplemented; }
  // The symbol's address, or null when none is open or it is not found.
  void* GetSymbol(const char* name) override;
  Result Reserved4() override { return kNotImplemented; }
  Result Reserved5() override { return kNotImplemented; }
  Result Reserved6() override { return kNotImplemented; }
  Result Reserved7() override { return kNotImplemented; }
  uint32_t IsOpen() override { return handle_ != nullptr ? 1 : 0; }

  // Host-only: the path of the last Open, and the reason of its failure
  // ("" after a success), so the host's messages can name the directory.
  const std::string& LastPath() const { return lastPath_; }
  const std::string& LastError() const { return lastError_; }

 private:
  explicit DllAccessObject(const LibraryDirectories& directories);
  ~DllAccessObject() override;

  const LibraryDirectories directories_;
  // The loader's handle of the open library, or null; closed at destruction.
  void* handle_ = nullptr;
  std::string lastPath_;
  std::string lastError_;
};

// Teaches `factory` to make a DllAccessObject opening from `directories`
// for the library-access class id.
void RegisterDllAccessClass(ObjectFactory& factory,
                            const LibraryDirectories& directories = LibraryDirectories::BuildTree());

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_OBJECTS_DLL_ACCESS_OBJECT_H_
