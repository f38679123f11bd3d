// registry.cc: the host registry's tree of properties.
#include "host/objects/registry.h"

#include <new>
#include <utility>

#include "host/objects/buffer.h"
#include "host/com/interface_table.h"

namespace kvx {
namespace host {
namespace {

// One or more parts, none empty, joined by ".".
bool IsValidName(std::string_view name) {
  // "a.b" passes; ".a", "a." and "a..b" each have an empty part and fail, here or at the search
  // below.
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return name.find("..") == std::string_view::npos;
}

// The node a full name lives under; empty at the top.
std::string_view ParentOf(std::string_view name) {
  // "a.b.c" gives "a.b", and "a" gives an empty view. The result points into the caller's text, so
  // it must not outlive it.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

// Whether `name` lies under the node `prefix`, at any depth.
bool IsUnder(std::string_view name, std::string_view prefix) {
  // The size test comes first so that the index of the dot is in range and at least one character
  // follows it. Under "audio", "audio.rate" matches, but "audio2.rate" does not, as it has '2'
  // where the dot belongs.
  return name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
         name[prefix.size()] == '.';
}

// The text a value buffer holds with its NUL as its last byte and no NUL
// before it; nothing for any other contents or when memory runs out.
std::optional<std::string> ReadText(IBuffer* buffer) {
  try {
    // Bad contents and lack of memory give the same empty answer, so AddString returns 0 and
    // SetStringById returns kInvalidArg for both.
    if (!HoldsText(buffer)) return std::nullopt;
    return BufferText(buffer);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

Registry::Registry() : HostObject("Registry") {}

ComRef<Registry> Registry::Create() {
  return ComRef<Registry>::Retain(new (std::nothrow) Registry);
}

Result Registry::QueryInterface(const Iid& iid, void** out) {
  const InterfaceRow rows[] = {
      {&kIidUnknown, Row<IRegistry>(this)},
      {&kIidRegistry, Row<IRegistry>(this)},
  };
  return AnswerQuery("Registry", rows, iid, out);
}

// With a count of 2, two calls get true and the third gets false. Callers run it before they look
// at names or ids, so a call that would have failed anyway still uses up one.
bool Registry::TakeFailure(uint32_t& countdown) {
  if (countdown == 0) return false;
  --countdown;
  return true;
}

// The pointer leads into the map. Other insertions and removals leave it valid, but it must not be
// used after its own entry is erased or the lock is released.
RegistryEntry* Registry::ByIdLocked(uint32_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second;
}

const RegistryEntry* Registry::ByNameLocked(std::string_view name) const {
  // The map's std::less<> comparison lets a string_view be looked up without building a
  // std::string.
  auto it = byName_.find(name);
  if (it == byName_.end()) return nullptr;
  // at() throws if the id is missing, so each name in `byName_` must have its entry in `byId_`;
  // AddLocked and RemoveById have to change both maps together.
  return &byId_.at(it->second);
}

bool Registry::CanAddLocked(std::string_view name) const {
  if (!IsValidName(name) || ByNameLocked(name) != nullptr) return false;
  const std::string_view parent = ParentOf(name);
  // An empty parent can only mean the top here, because a name with a leading dot was turned away
  // above.
  if (parent.empty()) return true;
  const RegistryEntry* node = ByNameLocked(parent);
  return node != nullptr && node->kind == RegistryKind::Node;
}

// Does not check the name itself: CanAddLocked or the walk in CreateNode must have shown that it
// is good and free. Returns the new id, or 0 with both maps unchanged.
uint32_t Registry::AddLocked(std::string_view name, RegistryKind kind, uint32_t integer,
                             std::optional<std::string> text) {
  // After id 4294967295 the counter wraps to 0 and stays there, so further adds fail instead of
  // reusing ids.
  if (nextId_ == 0) return 0;  // every id has been given out once
  const uint32_t id = nextId_;
  try {
    RegistryEntry entry;
    entry.id = id;
    entry.name = std::string(name);
    entry.kind = kind;
    entry.integer = integer;
    entry.text = std::move(text);
    // The name goes in first, while `entry` still holds it, as the second insertion moves the
    // entry away. The iterator is kept so that the name can be taken out again if that insertion
    // throws.
    auto named = byName_.emplace(entry.name, id).first;
    try {
      byId_.emplace(id, std::move(entry));
    } catch (const std::bad_alloc&) {
      byName_.erase(named);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // Moved on only when both insertions have worked, so a failed add uses up no id.
  ++nextId_;
  return id;
}

uint32_t Registry::AddInteger(const char* name, uint32_t value) {
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (TakeFailure(failAdds_) || !CanAddLocked(name)) return 0;
  return AddLocked(name, RegistryKind::Integer, value, std::nullopt);
}

uint32_t Registry::AddString(const char* name, IBuffer* value) {
  if (name == nullptr) return 0;
  // The buffer is read before the lock: it is the caller's object.
  std::optional<std::string> text;
  // A null buffer leaves `text` absent and still adds the property, whereas a buffer that cannot
  // be read as text refuses it.
  if (value != nullptr) {
    text = ReadText(value);
    if (!text) return 0;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (TakeFailure(failAdds_) || !CanAddLocked(name)) return 0;
  return AddLocked(name, RegistryKind::String, 0, std::move(text));
}

Result Registry::SetIntegerById(uint32_t id, uint32_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (TakeFailure(failSets_)) return failSetResult_;
  RegistryEntry* entry = ByIdLocked(id);
  if (entry == nullptr) return kFail;
  if (entry->kind != RegistryKind::Integer) return kWrongState;
  entry->integer = value;
  ++entry->writes;
  return kOk;
}

Result Registry::SetStringById(uint32_t id, IBuffer* value) {
  if (value == nullptr) return kInvalidArg;
  // The buffer is read before the lock: it is the caller's object.
  std::optional<std::string> text = ReadText(value);
  if (!text) return kInvalidArg;
  std::lock_guard<std::mutex> guard(mutex_);
  // Reached only with a readable text: calls turned down for a null or bad buffer do not use up a
  // scripted failure.
  if (TakeFailure(failSets_)) return failSetResult_;
  RegistryEntry* entry = ByIdLocked(id);
  if (entry == nullptr) return kFail;
  if (entry->kind != RegistryKind::String) return kWrongState;
  entry->text = std::move(*text);
  ++entry->writes;
  return kOk;
}

Result Registry::RemoveById(uint32_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  RegistryEntry* entry = ByIdLocked(id);
  if (entry == nullptr) return kFail;
  const std::string name = entry->name;
  // Everything under a node sorts right behind "name.".
  for (auto it = byName_.upper_bound(name); it != byName_.end() && IsUnder(it->first, name);) {
    // The id is read through the iterator, so this must come before the name is erased.
    byId_.erase(it->second);
    it = byName_.erase(it);
  }
  byName_.erase(name);
  byId_.erase(id);
  return kOk;
}

Result Registry::GetNameById(uint32_t id, IBuffer** name) {
  if (name == nullptr) return kInvalidArg;
  *name = nullptr;
  std::string fullName;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (TakeFailure(failNameLookups_)) return kFail;
    const RegistryEntry* entry = ByIdLocked(id);
    if (entry == nullptr) return kFail;
    try {
      // Copied under the lock because another thread may remove the entry as soon as it is
      // released. The buffer is then made from the copy with no lock held.
      fullName = entry->name;
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    }
  }
  ComRef<Buffer> buffer = Buffer::CreateText(fullName);
  if (!buffer) return kOutOfMemory;
  *name = buffer.Detach();
  return kOk;
}

uint32_t Registry::FindIdByName(const char* name) {
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  const RegistryEntry* entry = ByNameLocked(name);
  // 0 can stand for "not found" because ids start at 1.
  return entry == nullptr ? 0 : entry->id;
}

uint32_t Registry::CreateNode(std::string_view fullName) {
  if (!IsValidName(fullName)) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  // Walk the path from the top, making each missing node on the way.
  uint32_t id = 0;
  std::size_t dot = 0;
  for (;;) {
    // For "a.b.c" the search stops at 1, then 3, then finds nothing, so `path` is "a", "a.b" and
    // finally the whole name, whose id is returned.
    dot = fullName.find('.', dot);
    const std::string_view path = fullName.substr(0, dot);
    if (const RegistryEntry* entry = ByNameLocked(path)) {
      if (entry->kind != RegistryKind::Node) return 0;
      id = entry->id;
    } else {
      id = AddLocked(path, RegistryKind::Node, 0, std::nullopt);
      // Nodes already made for earlier parts of the path stay when a later one cannot be added.
      if (id == 0) return 0;
    }
    if (dot == std::string_view::npos) return id;
    ++dot;
  }
}

std::vector<RegistryEntry> Registry::List(std::string_view prefix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<RegistryEntry> entries;
  // Walks the whole tree in id order and tests each name, so the cost grows with all properties,
  // not just those under `prefix`. The entries are copies and stay usable after the lock is
  // released.
  for (const auto& [id, entry] : byId_) {
    if (prefix.empty() || IsUnder(entry.name, prefix)) entries.push_back(entry);
  }
  return entries;
}

std::optional<RegistryEntry> Registry::Find(std::string_view fullName) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const RegistryEntry* entry = ByNameLocked(fullName);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

std::optional<std::string> Registry::GetString(std::string_view fullName) const {
  std::optional<RegistryEntry> entry = Find(fullName);
  // The kind has to be checked because other kinds have no text either. A string without a value
  // also ends up as nullopt, so use Find to tell it from a missing property.
  if (!entry || entry->kind != RegistryKind::String) return std::nullopt;
  return entry->text;
}

std::optional<uint32_t> Registry::GetInteger(std::string_view fullName) const {
  std::optional<RegistryEntry> entry = Find(fullName);
  // Without the kind check, a node or a string would answer the 0 its unused `integer` field
  // holds.
  if (!entry || entry->kind != RegistryKind::Integer) return std::nullopt;
  return entry->integer;
}

std::size_t Registry::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return byId_.size();
}

void Registry::FailNextSets(uint32_t count, Result rc) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Replaces what was left of an earlier count rather than adding to it, and 0 cancels it.
  // FailNextAdds and FailNextNameLookups work the same way.
  failSets_ = count;
  failSetResult_ = rc;
}

void Registry::FailNextAdds(uint32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  failAdds_ = count;
}

void Registry::FailNextNameLookups(uint32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  failNameLookups_ = count;
}

}  // namespace host
}  // namespace kvx
