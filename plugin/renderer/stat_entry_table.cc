// stat_entry_table.cc: declaring, setting and publishing statistics.
#include "plugin/renderer/stat_entry_table.h"

#include <cstring>
#include <new>

#include "plugin/support/bounded_text.h"

namespace kvx {
namespace {

// A heap copy of `text`, or null for no text or no memory.
std::unique_ptr<char[]> CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
  if (copy) std::memcpy(copy.get(), text, size);
  return copy;
}

bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// The statistic's own name within a full name: what follows the last ".".
const char* PlainName(const char* fullName) {
  const char* dot = std::strrchr(fullName, '.');
  return dot != nullptr ? dot + 1 : fullName;
}

}  // namespace

StatEntryTable::StatEntryTable(IRegistry* registry, uint32_t count)
    : entries_(new (std::nothrow) StatEntry[count]),
      count_(entries_ ? count : 0),
      registry_(ComRef<IRegistry>::Retain(registry)) {}

StatEntryTable::~StatEntryTable() {
  registry_.Reset();
  // Each property handle holds the registry itself, so the entries can
  // still remove what they added.
  for (uint32_t i = count_; i > 0; --i) {
    StatEntry& entry = entries_[i - 1];
    entry.property.reset();
    entry.name.reset();
    entry.stringValue.reset();
  }
  entries_.reset();
}

Result StatEntryTable::Declare(uint32_t index, const char* name, StatValueType type) {
  if (!registry_) return kFail;
  // Built here first: `name` may point into the entry's own stored name.
  char fullName[kMaxFullName + 1];
  const char* chosen = name;
  if (parentId_ != 0) {
    ComRef<IBuffer> parentName;
    Result rc = ForgetOnFailure(registry_->GetNameById(parentId_, parentName.Put()), parentName);
    if (Failed(rc)) return rc;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!parentName || Failed(parentName->DataAndSize(&data, &size)) || data == nullptr) {
      return kFail;
    }
    // The host's text ends at its NUL or at the end of the buffer, whichever
    // comes first: a buffer without a NUL is not read past its end.
    const char* text = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(strnlen(text, size));
    (void)FormatBounded(fullName, sizeof fullName, "%.*s.%s", length, text,
                        name != nullptr ? name : "");
    chosen = fullName;
  }
  if (!HasEntries()) return kFail;
  return SetNameAndType(entries_[index], chosen, type);
}

Result StatEntryTable::SetNameAndType(StatEntry& entry, const char* fullName,
                                      StatValueType type) {
  const bool hadProperty = entry.property != nullptr;
  entry.property.reset();  // removes the property if this table added it
  if (!SameText(entry.name.get(), fullName)) {
    entry.name = CopyText(fullName);
    if (fullName != nullptr && !entry.name) {
      entry.type = type;
      return kOutOfMemory;
    }
  }
  entry.type = type;
  // Nothing goes into the registry before there is a value to show.
  if (!entry.name || (!hadProperty && !entry.pending)) return kOk;
  entry.property.reset(
      new (std::nothrow) RegistryProperty(registry_.Get(), entry.name.get(), type));
  if (!entry.property) return kOutOfMemory;
  entry.pending = true;
  return kOk;
}

Result StatEntryTable::SetString(uint32_t index, const char* text) {
  if (!HasEntries()) return kFail;
  StatEntry& entry = entries_[index];
  if (entry.type != StatValueType::kString) return kWrongState;
  entry.stringValue.reset();
  if (text == nullptr) return kInvalidArg;
  entry.stringValue = CopyText(text);
  if (!entry.stringValue) return kOutOfMemory;
  entry.pending = true;
  return kOk;
}

Result StatEntryTable::SetInteger(uint32_t index, uint32_t value) {
  if (!HasEntries()) return kFail;
  StatEntry& entry = entries_[index];
  if (entry.type != StatValueType::kInteger) return kWrongState;
  entry.integerValue = value;
  entry.pending = true;
  return kOk;
}

Result StatEntryTable::Publish(uint32_t registryId) {
  if (registryId == 0) return kInvalidArg;
  if (registryId != parentId_) {
    parentId_ = registryId;
    // Every named entry moves under the new node; the properties made under
    // the old one go as their handles are replaced.
    for (uint32_t i = 0; i < count_; ++i) {
      StatEntry& entry = entries_[i];
      if (entry.name) (void)Declare(i, PlainName(entry.name.get()), entry.type);
    }
  }
  if (!HasEntries()) return kFail;
  for (uint32_t i = 0; i < count_; ++i) {
    StatEntry& entry = entries_[i];
    if (entry.pending && WriteValue(entry)) entry.pending = false;
  }
  return kOk;
}

bool StatEntryTable::WriteValue(StatEntry& entry) {
  if (!entry.property) {
    // The name is already the full one; being pending, the entry gets its
    // property made here.
    if (Failed(SetNameAndType(entry, entry.name.get(), entry.type))) return false;
    if (!entry.property) return false;
  }
  switch (entry.type) {
    case StatValueType::kString:
      if (!entry.stringValue) return true;  // nothing to show
      return Succeeded(entry.property->SetString(entry.stringValue.get()));
    case StatValueType::kInteger:
      return Succeeded(entry.property->SetInteger(entry.integerValue));
    case StatValueType::kNone:
      return false;
  }
  return false;
}

}  // namespace kvx
