// alloc_hook.cc: the counting operator new and delete of the fault tests,
// and the table of the executable's functions that tells the plug-in's
// allocations from everyone else's.
#include "tests/fault/alloc_hook.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Every replaced operator new goes through Allocate, which asks FailThisOne whether to refuse the
// request. While this thread is counting, IsPluginAllocation walks the stack outward from the
// allocation and gives each frame an Owner, from the function table inside the program or from the
// library's path outside it; the first frame that is not looked through decides. StartCounting
// builds the table before it turns counting on, so building it is not counted. The session's state
// is thread-local, and StopCounting turns it into an AllocationCount.
enum class Owner : uint8_t {
  kLookThrough,  // the C++ library, the hook itself, code of no known owner
  kPlugin,
  kOther,  // the host, the tests, a library loaded at run time
};

// Covers the run-time addresses [start, end), load bias included, so they compare directly with
// stack frames.
struct FunctionRange {
  uintptr_t start;
  uintptr_t end;
  Owner owner;
  uint32_t name;  // index into FunctionTable::names
};

// Look-through functions are left out, so an address inside the program that no range covers is
// looked through as well.
struct FunctionTable {
  bool ready = false;
  uintptr_t exeStart = 0;
  uintptr_t exeEnd = 0;
  std::vector<FunctionRange> ranges;  // sorted by start; plug-in and other code only
  std::vector<std::string> names;
};

// The function's qualified name in a demangled symbol: what lies before its
// parameter list, after a template function's return type.
std::string QualifiedName(const std::string& demangled) {
  // Depth counts open template brackets, so spaces and parentheses inside arguments are ignored:
  // "std::vector<int> kvx::Make<int>(int)" gives "kvx::Make<int>". An unnamed namespace ends the
  // name early: "kvx::fault::(anonymous namespace)::F()" gives "kvx::fault::", which still carries
  // the prefix Classify needs.
  int depth = 0;
  size_t nameStart = 0;
  for (size_t i = 0; i < demangled.size(); ++i) {
    const char c = demangled[i];
    if (c == '<') ++depth;
    // The depth test keeps the '>' of "operator->" from taking the count below zero.
    if (c == '>' && depth > 0) --depth;
    if (depth > 0) continue;
    if (c == ' ') nameStart = i + 1;
    if (c == '(') {
      // "operator()" and friends: the parenthesis belongs to the name.
      if (demangled.compare(i >= 8 ? i - 8 : 0, 8, "operator") == 0) continue;
      return demangled.substr(nameStart, i - nameStart);
    }
  }
  return demangled.substr(nameStart);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

Owner Classify(const std::string& demangled) {
  // These have C linkage, so they appear in the symbol table under their bare names, without the
  // namespace the prefix tests below rely on.
  static const char* const kEntryPoints[] = {"KVXCreateInstance", "CanUnload2",
                                             "SetDLLAccessPath"};
  for (const char* entry : kEntryPoints) {
    if (demangled == entry) return Owner::kPlugin;
  }
  const std::string name = QualifiedName(demangled);
  // Must be tested before the plain "kvx::" prefix below, which most of these also match. The
  // hook's own helpers sit in an unnamed namespace outside kvx, so their name comes out empty and
  // they are looked through.
  static const char* const kOthers[] = {"kvx::host::",   "kvx::testing::",
                                        "kvx::testing_support::", "kvx::scripted::",
                                        "kvx::fault::",  "testing::"};
  for (const char* prefix : kOthers) {
    if (StartsWith(name, prefix)) return Owner::kOther;
  }
  if (name == "main") return Owner::kOther;
  if (StartsWith(name, "kvx::")) return Owner::kPlugin;
  return Owner::kLookThrough;
}

// Where the program itself lies in memory, and its load bias.
struct ProgramImage {
  bool found = false;
  uintptr_t bias = 0;
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// Callback of dl_iterate_phdr. The image spans from the lowest to the highest address of the
// loadable segments; start begins at UINTPTR_MAX so that the first segment always lowers it.
int FindProgramImage(dl_phdr_info* info, size_t, void* data) {
  auto* image = static_cast<ProgramImage*>(data);
  image->bias = info->dlpi_addr;
  image->start = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    image->start = std::min<uintptr_t>(image->start, info->dlpi_addr + header.p_vaddr);
    image->end = std::max<uintptr_t>(image->end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
  }
  image->found = image->end > image->start;
  return 1;  // the first object listed is the program
}

// Reads the executable's symbol table (.symtab: every function, hidden and
// file-local ones included) into `table`. Runs with counting off.
void LoadFunctions(FunctionTable* table) {
  // Each early return below leaves `ready` false and the ranges empty; no frame can then be the
  // plug-in's, so nothing is counted or failed.
  ProgramImage image;
  dl_iterate_phdr(FindProgramImage, &image);
  if (!image.found) return;
  table->exeStart = image.start;
  table->exeEnd = image.end;
  const uintptr_t bias = image.bias;

  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  const size_t fileSize = static_cast<size_t>(st.st_size);
  void* mapped = mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor, so it can be closed whether or not mmap succeeded.
  close(fd);
  if (mapped == MAP_FAILED) return;
  const auto* base = static_cast<const uint8_t*>(mapped);
  const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(base);
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + elf->e_shoff);
  for (int s = 0; s < elf->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_SYMTAB) continue;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(base + sections[s].sh_offset);
    const size_t count = sections[s].sh_size / sizeof(ElfW(Sym));
    // sh_link of a symbol table is the index of the section that holds its names.
    const char* strings =
        reinterpret_cast<const char*>(base + sections[sections[s].sh_link].sh_offset);
    for (size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& sym = symbols[i];
      // Undefined symbols live in another object, and a function of size zero would give a range
      // that no address falls into.
      if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 ||
          sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      const char* mangled = strings + sym.st_name;
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
      // A name that does not demangle, such as a C function's, is kept as it stands. The string is
      // a copy, since the demangled buffer is freed next and the mapping goes away after the loop.
      std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
      std::free(demangled);
      const Owner owner = Classify(name);
      if (owner == Owner::kLookThrough) continue;
      const uintptr_t start = bias + sym.st_value;
      // The index is taken before the name is appended, so it is the slot the push_back below
      // fills. Sorting the ranges later leaves it valid.
      table->ranges.push_back({start, start + sym.st_size, owner,
                               static_cast<uint32_t>(table->names.size())});
      table->names.push_back(std::move(name));
    }
  }
  munmap(mapped, fileSize);
  std::sort(table->ranges.begin(), table->ranges.end(),
            [](const FunctionRange& a, const FunctionRange& b) { return a.start < b.start; });
  table->ready = !table->ranges.empty();
}

FunctionTable& Functions() {
  // Allocated once and never destroyed, so the table stays usable for allocations made while the
  // program exits.
  static FunctionTable* table = [] {
    auto* t = new FunctionTable();
    LoadFunctions(t);
    // backtrace loads its unwinder on first use: do that now, not while
    // an allocation is being classified.
    void* frames[4];
    (void)backtrace(frames, 4);
    return t;
  }();
  return *table;
}

// Finds the last range starting at or before the address, then checks its end. With [100, 150) and
// [200, 260), 149 falls in the first, while 170 steps back to the first but lies past its end and
// gives null.
const FunctionRange* RangeOf(const FunctionTable& table, uintptr_t address) {
  auto it = std::upper_bound(
      table.ranges.begin(), table.ranges.end(), address,
      [](uintptr_t a, const FunctionRange& r) { return a < r.start; });
  if (it == table.ranges.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

// Code outside the executable: the system's libraries are looked through,
// anything else (a decoder library, a test library) is someone else's.
Owner OwnerOutsideProgram(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    return Owner::kLookThrough;
  }
  const char* file = info.dli_fname;
  // "/lib" has no closing slash, so that it covers /lib64 too.
  if (std::strncmp(file, "/usr/", 5) == 0 || std::strncmp(file, "/lib", 4) == 0) {
    return Owner::kLookThrough;
  }
  return Owner::kOther;
}

// Counting state of this thread. Plain values only: operator new reads it.
thread_local bool t_counting = false;
// Set while the stack is examined: an allocation made by that work passes straight through instead
// of entering the hook again.
thread_local bool t_inHook = false;
thread_local uint64_t t_failAt = 0;
thread_local uint64_t t_count = 0;
thread_local bool t_injected = false;
thread_local bool t_threw = false;
thread_local uintptr_t t_failedAt = 0;
thread_local uint32_t t_failedName = 0;
thread_local const char* t_call = nullptr;
thread_local const char* t_callAtFailure = nullptr;

// Whether the allocation under way is the plug-in's; `where` receives the
// plug-in frame that asked for it.
bool IsPluginAllocation(const FunctionRange** where) {
  const FunctionTable& table = Functions();
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 0; i < depth; ++i) {
    // A frame holds the return address, which may already belong to the next function when the
    // call was the last instruction; one byte back lies inside the call itself.
    const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Owner owner = Owner::kLookThrough;
    const FunctionRange* range = nullptr;
    if (address >= table.exeStart && address < table.exeEnd) {
      range = RangeOf(table, address);
      if (range != nullptr) owner = range->owner;
    } else {
      owner = OwnerOutsideProgram(address);
    }
    // Only a table range can yield kPlugin, so `where` is set whenever the answer is true. A stack
    // whose first 64 frames show no owner counts as not the plug-in's.
    if (owner == Owner::kPlugin) {
      *where = range;
      return true;
    }
    if (owner == Owner::kOther) return false;
  }
  return false;
}

// Whether this allocation is the one to fail.
bool FailThisOne() {
  if (!t_counting || t_inHook) return false;
  t_inHook = true;
  const FunctionRange* where = nullptr;
  const bool plugin = IsPluginAllocation(&where);
  t_inHook = false;
  if (!plugin) return false;
  // Counts from 1, so a t_failAt of 0 never matches. With t_failAt 2, the first allocation passes,
  // the second fails, and the third passes but is still counted.
  if (++t_count != t_failAt) return false;
  t_injected = true;
  t_failedAt = where != nullptr ? where->start : 0;
  // Kept as an index, not a string, so that recording the failure allocates nothing.
  t_failedName = where != nullptr ? where->name : 0;
  t_callAtFailure = t_call;
  return true;
}

// An alignment of 0 means none was asked for. A genuine shortage of memory is reported the same
// way as an injected failure, but does not set t_injected or t_threw.
void* Allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  if (FailThisOne()) {
    t_threw = !nothrow;
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for a failed allocation.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    // posix_memalign reports failure by its return value and need not set p, so null is stored
    // here for the check below.
    p = nullptr;
  }
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace kvx {
namespace fault {

bool AllocationHookReady() { return Functions().ready; }

// Resets the results of the previous session but not t_call, so a CallScope already open still
// names the call. Counting goes on last, once the table exists and the state is clear.
void StartCounting(uint64_t failAt) {
  (void)Functions();
  t_failAt = failAt;
  t_count = 0;
  t_injected = false;
  t_threw = false;
  t_failedAt = 0;
  t_failedName = 0;
  t_callAtFailure = nullptr;
  t_counting = true;
}

// Keeps its answer after StopCounting, until the next StartCounting; the fault session still asks
// while it closes the stream.
bool AllocationFailedYet() { return t_injected; }

AllocationCount StopCounting() {
  // Turned off first, so the strings built below do not go through the stack walk.
  t_counting = false;
  AllocationCount count;
  count.pluginAllocations = t_count;
  count.injected = t_injected;
  count.threw = t_threw;
  if (t_injected) {
    const FunctionTable& table = Functions();
    count.failedAt = t_failedAt;
    count.failedIn = t_failedAt != 0 ? table.names[t_failedName] : "(unknown)";
    count.duringCall = t_callAtFailure != nullptr ? t_callAtFailure : "(no renderer call)";
  }
  return count;
}

// Only the outermost scope sets the name; an inner one saves and restores that same name. The
// pointer is kept, not the text, so the string must live until StopCounting has read it.
CallScope::CallScope(const char* call) : previous_(t_call) {
  if (t_call == nullptr) t_call = call;
}
CallScope::~CallScope() { t_call = previous_; }

}  // namespace fault
}  // namespace kvx

// The replaceable allocation functions, every form.
void* operator new(std::size_t size) { return Allocate(size, 0, false); }
void* operator new[](std::size_t size) { return Allocate(size, 0, false); }
// Being noexcept, the nothrow forms must answer null; an exception leaving them would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a), true);
}

// Memory from malloc and from posix_memalign is both released by free, so every form of delete can
// ignore size and alignment. A change of allocator in Allocate must be matched here.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
