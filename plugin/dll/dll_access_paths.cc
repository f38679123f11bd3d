// dll_access_paths.cc: the library directory table and its path text.
#include "plugin/dll/dll_access_paths.h"

#include <cstring>
#include <new>

#include "plugin/dll/library_type.h"

namespace kvx {

// Keeps directories by type name and converts between that map and the path text. ParseAccessPaths
// splits a text into entries and stores them through SetPath, which ends each directory in "/";
// PassPathsTo writes the map back out in the same form for another library. Look-ups by type go
// through LibraryTypeNames to the same map.
DllAccessPaths::DllAccessPaths() = default;

DllAccessPaths::~DllAccessPaths() = default;

uint32_t DllAccessPaths::AddRef() { return refCount_.Increment(); }

uint32_t DllAccessPaths::Release() {
  uint32_t remaining = refCount_.Decrement();
  // Only a table made with new may reach this; the static one must not be released to zero.
  if (remaining == 0) delete this;
  return remaining;
}

Result DllAccessPaths::ParseAccessPaths(const char* block) {
  if (block == nullptr) return kOk;
  for (const char* entry = block; *entry != '\0'; entry += strlen(entry) + 1) {
    // The first "=" splits the entry, so a directory may contain more of them.
    // "DT_Codecs=/opt/codecs" gives a name of 9 characters and the directory "/opt/codecs".
    const char* equals = strchr(entry, '=');
    if (equals == nullptr) continue;  // carries nothing
    SharedString name(entry, static_cast<int32_t>(equals - entry));
    if (name.Length() != equals - entry) continue;  // no memory for the name
    if (Failed(SetPath(name.Text(), equals + 1))) break;
  }
  return kOk;
}

Result DllAccessPaths::SetPath(const char* name, const char* directory) {
  if (directory == nullptr || directory[0] == '\0') return kOk;
  SharedString stored(directory);
  if (stored.Length() == 0) return kOk;  // no memory: the entry is dropped
  // DllAccess::Open appends the file name directly, so the separator has to be stored here.
  if (stored.Text()[stored.Length() - 1] != '/' && !stored.Append("/")) return kOk;
  (void)pathMap_.SetAt(name, stored.Text());
  return kOk;
}

const char* DllAccessPaths::GetPath(const char* name) const {
  const SharedString* directory = pathMap_.FindValue(name);
  return directory != nullptr ? directory->Text() : nullptr;
}

const char* DllAccessPaths::GetPathForType(uint32_t type) const {
  uint16_t value = static_cast<uint16_t>(type & 0xFFFFu);
  // Keeps the index inside the name table: 0x10002 is cut to 2 and found, while 8 gives null.
  if (value >= kLibraryTypeCount) return nullptr;
  return GetPath(LibraryTypeNames[value]);
}

Result DllAccessPaths::PassPathsTo(SetAccessPathFn setter) const {
  if (pathMap_.Count() == 0) return kOk;
  if (setter == nullptr) return kFail;
  SharedString name;
  SharedString directory;
  size_t size = 1;  // the final empty entry
  for (StringMap::Position at = pathMap_.StartPosition(); at != 0;) {
    pathMap_.GetNext(at, name, directory);
    // The 2 covers "=" and the entry's NUL. "DT_Codecs" with "/opt/codecs/" adds 9 + 12 + 2 = 23,
    // so that table alone needs 24 bytes.
    size += static_cast<size_t>(name.Length()) + static_cast<size_t>(directory.Length()) + 2;
  }
  char* block = new (std::nothrow) char[size];
  if (block == nullptr) return kFail;
  char* out = block;
  // This second walk must meet the same entries as the first, or the text would not fit the size
  // computed there.
  for (StringMap::Position at = pathMap_.StartPosition(); at != 0;) {
    pathMap_.GetNext(at, name, directory);
    memcpy(out, name.Text(), static_cast<size_t>(name.Length()));
    out += name.Length();
    *out++ = '=';
    memcpy(out, directory.Text(), static_cast<size_t>(directory.Length()));
    out += directory.Length();
    *out++ = '\0';
  }
  *out = '\0';
  (void)setter(block);  // what the library makes of it is its own affair
  // The text lives only for the call, so a setter must copy what it wants to keep.
  delete[] block;
  return kOk;
}

}  // namespace kvx
