// dll_access_paths.h: DllAccessPaths, the process-wide table of library
// directories by library type name, and the path text in which the table
// travels.
//
// The host fills the table through the exported SetDLLAccessPath; library
// access reads it to put the directory for a library's type in front of the
// file name, and hands the whole table on to every library it opens that
// exports its own SetDLLAccessPath. Exactly one table exists per loaded copy
// of the plug-in: built empty at load, destroyed at unload, reached only
// through GetDllAccessPaths().
//
// The path text is a run of NUL-terminated entries NAME=DIRECTORY ended by
// an empty entry (one more NUL): "DT_Codecs=/opt/codecs/\0\0".
//
// There is no lock. The host must not call SetDLLAccessPath while a library
// is being opened or while another SetDLLAccessPath runs.
#ifndef KVX_PLUGIN_DLL_DLL_ACCESS_PATHS_H_
#define KVX_PLUGIN_DLL_DLL_ACCESS_PATHS_H_

#include <cstdint>

#include "contract/interfaces.h"
#include "contract/ref_count.h"
#include "contract/result.h"
#include "plugin/support/string_map.h"

namespace kvx {

class DllAccessPaths {
 public:
  DllAccessPaths();
  virtual ~DllAccessPaths();
  DllAccessPaths(const DllAccessPaths&) = delete;
  DllAccessPaths& operator=(const DllAccessPaths&) = delete;

  // Reference counting in the plug-in's usual pattern: the count starts at
  // 0 and the last Release deletes. The process-wide table is a static
  // object that nobody takes references on; these exist for tables made
  // with new.
  virtual uint32_t AddRef();
  virtual uint32_t Release();

  // Reads a path text (or nothing for null) into the table: each entry with
  // an "=" goes to SetPath(NAME, DIRECTORY); entries without one are
  // skipped; reading stops at the empty entry. Always kOk.
  [[nodiscard]] Result ParseAccessPaths(const char* block);

  // Stores `directory` under `name`, with a "/" appended when it does not end
  // in one, replacing what the name had. A null or empty directory changes
  // nothing. An entry that cannot be stored for lack of memory is dropped.
  // Always kOk.
  [[nodiscard]] Result SetPath(const char* name, const char* directory);

  // The directory stored under exactly `name` (ending in "/"), or null.
  // Valid until that name is given another directory or the table goes.
  const char* GetPath(const char* name) const;
  // GetPath of the type's name, from the low 16 bits of `type`; null for a
  // value with no name.
  const char* GetPathForType(uint32_t type) const;

  // Writes the table as a path text and calls `setter` with it once. An
  // empty table calls nothing. kFail when the text could not be allocated or
  // there is no setter; otherwise kOk, whatever the setter returned.
  [[nodiscard]] Result PassPathsTo(SetAccessPathFn setter) const;

  // Empties the table, for tests that fill the process-wide one.
  void ClearForTesting() { pathMap_.RemoveAll(); }

 private:
  RefCount refCount_;
  StringMap pathMap_;  // type name -> directory ending in "/"
};

// The process-wide table; never null while the library is loaded.
DllAccessPaths* GetDllAccessPaths();

}  // namespace kvx

#endif  // KVX_PLUGIN_DLL_DLL_ACCESS_PATHS_H_
