// path_block_fuzzer.cc: fuzz target of the library-directory text a host
// hands to SetDLLAccessPath.
//
// The input is the text itself. A host's text always ends in an empty
// entry, so the harness appends two NUL bytes to its copy: whatever the
// bytes before them, the plug-in has an end to find within the buffer, and
// any read past it is the plug-in's (the copy is exactly that long, so the
// address sanitizer sees it).
//
// Beyond surviving the input, the table must hold exactly what the text
// says. The harness reads the same text by the rules hosts rely on (entries
// up to the first empty one; NAME before the first "=", DIRECTORY after it;
// an entry without "=" or with an empty directory changes nothing; a
// directory gets a "/" appended unless it ends in one; a later entry for a
// name replaces an earlier one; names compared byte for byte) and checks
// every name against the table, the lookup by library type, and the text
// the table writes back for the libraries the plug-in opens: read again, it
// must give the same table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/session.h"
#include "plugin/dll/dll_access_paths.h"

extern "C" kvx::Result SetDLLAccessPath(const char* paths);

namespace {

using Table = std::map<std::string, std::string>;

// The names of library types 0 to 7, as hosts know them; 8 and above have
// none.
constexpr const char* kTypeNames[] = {"DT_NotDef", "DT_Plugins",   "DT_Codecs",   "DT_EncSDK",
                                      "DT_Common", "DT_Update_OB", "DT_Objbrokr", "DT_QTPPlugins"};
constexpr uint32_t kTypeCount = sizeof kTypeNames / sizeof kTypeNames[0];

// The table a text should give, read independently of the plug-in.
Table Expected(const char* block) {
  Table table;
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string text(entry);
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string directory = text.substr(equals + 1);
    if (directory.empty()) continue;
    if (directory.back() != '/') directory.push_back('/');
    table[text.substr(0, equals)] = directory;
  }
  return table;
}

// What the table handed to a library's SetDLLAccessPath, read back.
Table* g_passed = nullptr;
int g_setterCalls = 0;
kvx::Result RecordPassedPaths(const char* block) {
  ++g_setterCalls;
  KVX_FUZZ_CHECK(block != nullptr, "the table passed a null text");
  *g_passed = Expected(block);
  return kvx::kOk;
}

void CheckTable(const kvx::DllAccessPaths& paths, const Table& expected, const char* what) {
  for (const auto& [name, directory] : expected) {
    const char* stored = paths.GetPath(name.c_str());
    KVX_FUZZ_CHECK(stored != nullptr && directory == stored,
                   "%s: \"%s\" holds \"%s\", the text says \"%s\"", what, name.c_str(),
                   stored ? stored : "(nothing)", directory.c_str());
  }
  // Type values are taken in their low 16 bits: 0x10002 is type 2.
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 0xFFFFu, 0x10002u}) {
    const uint32_t value = type & 0xFFFF;
    const char* name = value < kTypeCount ? kTypeNames[value] : nullptr;
    const char* stored = paths.GetPathForType(type);
    const auto it = name ? expected.find(name) : expected.end();
    if (it == expected.end()) {
      KVX_FUZZ_CHECK(stored == nullptr, "%s: type %u holds \"%s\", the text gives it nothing",
                     what, type, stored);
    } else {
      KVX_FUZZ_CHECK(stored != nullptr && it->second == stored, "%s: type %u holds \"%s\"", what,
                     type, stored ? stored : "(nothing)");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> block(data, data + size);
  block.push_back('\0');
  block.push_back('\0');
  block.shrink_to_fit();

  kvx::DllAccessPaths* paths = kvx::GetDllAccessPaths();
  paths->ClearForTesting();
  KVX_FUZZ_CHECK(SetDLLAccessPath(block.data()) == kvx::kOk, "SetDLLAccessPath must answer 0");
  const Table expected = Expected(block.data());
  CheckTable(*paths, expected, "after SetDLLAccessPath");

  // The text handed on to every opened library gives the same table.
  Table passed;
  g_passed = &passed;
  g_setterCalls = 0;
  KVX_FUZZ_CHECK(paths->PassPathsTo(RecordPassedPaths) == kvx::kOk, "PassPathsTo failed");
  KVX_FUZZ_CHECK(g_setterCalls == (expected.empty() ? 0 : 1), "the setter was called %d times",
                 g_setterCalls);
  KVX_FUZZ_CHECK(passed == expected, "the text handed on holds %zu entries, the table %zu",
                 passed.size(), expected.size());
  g_passed = nullptr;

  // A table of its own reads the text alike, and a null text after it
  // changes nothing.
  auto* second = new kvx::DllAccessPaths();
  second->AddRef();
  KVX_FUZZ_CHECK(second->ParseAccessPaths(block.data()) == kvx::kOk, "ParseAccessPaths");
  KVX_FUZZ_CHECK(second->ParseAccessPaths(nullptr) == kvx::kOk, "a null text must answer 0");
  CheckTable(*second, expected, "after a null text");
  second->Release();

  paths->ClearForTesting();
  return 0;
}
