// Names for addresses of this process's modules: the module that contains an
// address comes from the loader, its symbol table from the module's file,
// read once per module and kept for the life of the process (error records
// are rare, and a stack trace names several frames of the same module).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/module_symbols.h"
#include "platform/win32_util.h"

namespace kavo::platform {
namespace {

constexpr std::size_t kMaxModules = 8;

// The headers of a module as the loader mapped them, bounded by the
// allocation region that holds them.
std::optional<ImageStamp> StampInMemory(HMODULE module) {
  const char* base = reinterpret_cast<const char*>(module);
  MEMORY_BASIC_INFORMATION info;
  if (::VirtualQuery(base, &info, sizeof(info)) != sizeof(info)) {
    return std::nullopt;
  }
  if (info.State != MEM_COMMIT) return std::nullopt;
  // The module starts a region of the image's mapping; its headers cannot
  // extend past that region.
  const auto* region = static_cast<const char*>(info.BaseAddress);
  const std::uint64_t size =
      info.RegionSize - static_cast<std::uint64_t>(base - region);
  return ReadImageStamp([&](std::uint64_t offset, std::span<char> out) {
    if (offset > size || out.size() > size - offset) return false;
    std::memcpy(out.data(), base + offset, out.size());
    return true;
  });
}

std::wstring ModulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(module, path.data(),
                                         static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};  // longer than any Windows path
    path.resize(path.size() * 2);
  }
}

bool ReadFileAt(HANDLE file, std::uint64_t offset, std::span<char> out) {
  while (!out.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file, out.data(), want, &got, &at) || got == 0) {
      return false;
    }
    offset += got;
    out = out.subspan(got);
  }
  return true;
}

std::shared_ptr<const CoffFunctionTable> LoadTable(HMODULE module,
                                                   const ImageStamp& stamp) {
  const std::wstring path = ModulePath(module);
  if (path.empty()) return nullptr;
  // Shared for writing and deleting too: the file is only read, and an
  // updater that replaces it must not fail because an error was logged.
  ScopedHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return nullptr;
  std::optional<CoffFunctionTable> table = CoffFunctionTable::Read(
      [&](std::uint64_t offset, std::span<char> out) {
        return ReadFileAt(file.get(), offset, out);
      },
      stamp);
  if (!table) return nullptr;
  return std::make_shared<const CoffFunctionTable>(std::move(*table));
}

struct CachedModule {
  HMODULE module;
  ImageStamp stamp;
  std::shared_ptr<const CoffFunctionTable> table;  // null: no names
};

class ModuleCache {
 public:
  // The table of `module`, whose headers in memory carry `stamp`. A module
  // unloaded and another loaded at the same address has another stamp, so
  // its table is read anew.
  std::shared_ptr<const CoffFunctionTable> TableOf(HMODULE module,
                                                   const ImageStamp& stamp) {
    // The table is read under the lock: threads that log errors at the same
    // time wait for one reading instead of each holding a copy.
    std::lock_guard<std::mutex> lock(mu_);
    for (const CachedModule& m : modules_) {
      if (m.module == module && m.stamp == stamp) return m.table;
    }
    std::shared_ptr<const CoffFunctionTable> table;
    if (stamp.pointer_to_symbol_table != 0 && stamp.number_of_symbols != 0) {
      table = LoadTable(module, stamp);
    }
    std::erase_if(modules_,
                  [&](const CachedModule& m) { return m.module == module; });
    if (modules_.size() >= kMaxModules) modules_.erase(modules_.begin());
    modules_.push_back({module, stamp, table});
    return table;
  }

 private:
  std::mutex mu_;
  std::vector<CachedModule> modules_;  // guarded by mu_; oldest first
};

ModuleCache& Cache() {
  static ModuleCache* cache = new ModuleCache;  // never destroyed: used at exit
  return *cache;
}

}  // namespace

std::string ModuleFunctionName(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  std::optional<ImageStamp> stamp = StampInMemory(module);
  if (!stamp) return {};
  const auto rva =
      static_cast<std::uint64_t>(static_cast<const char*>(address) -
                                 reinterpret_cast<const char*>(module));
  if (rva >= stamp->size_of_image) return {};
  std::shared_ptr<const CoffFunctionTable> table =
      Cache().TableOf(module, *stamp);
  if (!table) return {};
  const std::string_view name =
      table->FunctionAt(static_cast<std::uint32_t>(rva));
  return name.empty() ? std::string() : DemangleSymbol(name);
}

}  // namespace kavo::platform
