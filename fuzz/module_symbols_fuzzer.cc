// Fuzzes the reader of a PE image's COFF symbol table, which names the
// frames of the Windows build's error records from the program's own file.
// The input is the image file.
//
// Properties, each of which aborts (and so makes libFuzzer keep the input)
// when it fails:
//  - nothing crashes or breaks the sanitizers' rules;
//  - the table reads whenever the stamp does, with that stamp;
//  - no single read asks for more than the reader's limits allow, whatever
//    the headers claim;
//  - every name the table gives is a run of the file's bytes without NUL,
//    so a malformed table can name nothing from outside the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/module_symbols.h"

namespace {

namespace pf = kavo::platform;

[[noreturn]] void Fail(const char* property) {
  std::fprintf(stderr, "module_symbols: property violated: %s\n", property);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::size_t largest = 0;
  const pf::ReadImageAt read = [&](std::uint64_t offset, std::span<char> out) {
    largest = std::max(largest, out.size());
    if (offset > file.size() || out.size() > file.size() - offset) {
      return false;
    }
    std::memcpy(out.data(), file.data() + offset, out.size());
    return true;
  };

  const std::optional<pf::ImageStamp> stamp = pf::ReadImageStamp(read);
  if (!stamp) return 0;
  const std::optional<pf::CoffFunctionTable> table =
      pf::CoffFunctionTable::Read(read, *stamp);
  if (!table) Fail("no table for the image's own stamp");
  const std::size_t limit = std::max<std::size_t>(
      std::size_t{pf::CoffFunctionTable::kMaxSymbols} * 18,
      pf::CoffFunctionTable::kMaxStringTableBytes);
  if (largest > limit) Fail("a read beyond the limits");

  // Addresses through the first 64 KiB, where small images keep their
  // code, and the top of the address space.
  std::string_view checked;
  for (std::uint32_t rva = 0; rva < 0x10000; rva += 13) {
    const std::string_view name = table->FunctionAt(rva);
    if (name.empty() || name.data() == checked.data()) continue;
    checked = name;
    if (name.find('\0') != std::string_view::npos) Fail("a NUL in a name");
    if (file.find(name) == std::string_view::npos) {
      Fail("a name that is not in the file");
    }
  }
  const std::string_view top = table->FunctionAt(0xffffffff);
  if (!top.empty() && file.find(top) == std::string_view::npos) {
    Fail("a name that is not in the file");
  }
  return 0;
}
