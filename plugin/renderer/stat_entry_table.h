// stat_entry_table.h: StatEntry, one statistic with its registry name, type
// and value, and StatEntryTable, a fixed array of them published lazily into
// the host registry under one node.
//
// Publishing is lazy: an entry gets a registry property only once it has a
// value, and an entry whose value changed since the last publication
// (pending) is written again at the next one. An entry whose write fails
// stays pending and is tried again at every later publication. The first
// publication with a node id binds the table to that node: every declared
// name becomes the node's full name, a "." and the statistic's name. A later
// publication with another id moves every entry under the new node, removing
// the properties the table created under the old one.
//
// Owned by CodecStatistics. No lock of its own: the renderer serialises the
// calls that reach it.
#ifndef KVX_PLUGIN_RENDERER_STAT_ENTRY_TABLE_H_
#define KVX_PLUGIN_RENDERER_STAT_ENTRY_TABLE_H_

#include <cstdint>
#include <memory>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "plugin/renderer/registry_property.h"

namespace kvx {

// A fresh entry: no property, no name, type kNone, not pending, integer 0,
// no string value.
struct StatEntry {
  // The entry's property in the registry; absent until first published.
  std::unique_ptr<RegistryProperty> property;
  // The full registry name (node name, ".", statistic name once bound to a
  // node; the plain statistic name before). Absent until declared.
  std::unique_ptr<char[]> name;
  StatValueType type = StatValueType::kNone;
  // A value was set, or the property was made anew, and is not yet written.
  bool pending = false;
  uint32_t integerValue = 0;             // when type is Integer
  std::unique_ptr<char[]> stringValue;   // when type is String; may be absent
};

class StatEntryTable {
 public:
  // Longest full name a declaration builds under a node, in characters; a
  // longer one is cut.
  static constexpr uint32_t kMaxFullName = 1023;

  // Holds `registry` (may be null) and makes `count` fresh entries; with no
  // memory for them the table has no entries and every operation fails.
  StatEntryTable(IRegistry* registry, uint32_t count);
  // Lets the registry go, then destroys the entries from the last to the
  // first: every property the table added is removed from the registry.
  virtual ~StatEntryTable();
  StatEntryTable(const StatEntryTable&) = delete;
  StatEntryTable& operator=(const StatEntryTable&) = delete;

  // Callers pass only indices below count().
  //
  // Gives entry `index` its name and type. Under a bound node the full name
  // is the node's name, "." and `name`, cut to kMaxFullName characters.
  // kFail without registry or entries, the registry's failure when the
  // node's name cannot be read (the entry is left as it was), kOutOfMemory
  // when the name cannot be copied (the entry then has its type and no name).
  [[nodiscard]] Result Declare(uint32_t index, const char* name, StatValueType type);
  // Values. The entry must be of that type (kWrongState, nothing changes);
  // kFail without entries. A null text discards the old string value and is
  // kInvalidArg with `pending` as it was; kOutOfMemory when the copy fails.
  [[nodiscard]] Result SetString(uint32_t index, const char* text);
  [[nodiscard]] Result SetInteger(uint32_t index, uint32_t value);
  // Binds the table to node `registryId` if it is not bound to it yet, then
  // writes every pending value. kInvalidArg for id 0, kFail without entries,
  // else kOk whatever the registry answered.
  [[nodiscard]] Result Publish(uint32_t registryId);

  uint32_t count() const { return count_; }
  uint32_t parentId() const { return parentId_; }
  const StatEntry& EntryForTesting(uint32_t index) const { return entries_[index]; }

 private:
  // Names the entry `fullName` with `type`. The old property goes (removed
  // if the table made it); a new one is made at once when the entry had one
  // or is pending, and the entry becomes pending so its value is written.
  Result SetNameAndType(StatEntry& entry, const char* fullName, StatValueType type);
  // Writes one pending entry's value; false when it must stay pending.
  bool WriteValue(StatEntry& entry);
  bool HasEntries() const { return entries_ != nullptr && count_ > 0; }

  std::unique_ptr<StatEntry[]> entries_;  // `count_` entries; never grows
  uint32_t count_ = 0;
  ComRef<IRegistry> registry_;            // may be absent: then nothing is published
  uint32_t parentId_ = 0;                 // the bound node; 0 until the first Publish
};

}  // namespace kvx

#endif  // KVX_PLUGIN_RENDERER_STAT_ENTRY_TABLE_H_
