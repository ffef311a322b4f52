// Function names for code addresses, from the symbol table that a PE image
// file keeps beside its sections (COFF symbols, as the mingw-w64 linker
// writes them unless the image is stripped).
//
// The error records' stack traces use it on Windows, where no debug-help
// library of the system reads the DWARF that mingw-w64 emits. The table is
// not part of what the loader maps, so it is read from the module's file,
// and only when that file still has the headers of the module in memory:
// a file replaced since the module was loaded gives no names rather than
// wrong ones.
//
// The table knows where functions start, not where they end: an address is
// named after the nearest function symbol at or below it, unless a section
// start without a function symbol, or the end of a code section, lies in
// between (code of hand-written assembly, padding). So an address is either
// named by the function that contains it or not named, except for the
// rare symbolless code that directly follows a named function.
//
// Thread safety: every function and const method is safe to call from any
// thread.
#ifndef KAVO_PLATFORM_MODULE_SYMBOLS_H_
#define KAVO_PLATFORM_MODULE_SYMBOLS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::platform {

// Reads exactly out.size() bytes of an image at `offset`; false when it
// cannot (past the end, an I/O error).
using ReadImageAt =
    std::function<bool(std::uint64_t offset, std::span<char> out)>;

// The header fields by which the image file on disk is matched with the
// module in memory. The loader keeps the headers of a module as they are in
// its file, apart from the image base, which is not among these.
struct ImageStamp {
  std::uint16_t machine = 0;
  std::uint16_t number_of_sections = 0;
  std::uint32_t time_date_stamp = 0;
  std::uint32_t pointer_to_symbol_table = 0;
  std::uint32_t number_of_symbols = 0;
  std::uint32_t address_of_entry_point = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t check_sum = 0;
  friend bool operator==(const ImageStamp&, const ImageStamp&) = default;
};

// The stamp of the PE image (PE32 or PE32+) that `read` reads; nullopt when
// it is not one or its headers are cut short.
std::optional<ImageStamp> ReadImageStamp(const ReadImageAt& read);

// The function symbols of one image, by relative virtual address (RVA).
// Immutable once read.
class CoffFunctionTable {
 public:
  // Limits on what Read accepts; a table beyond them is left unread and the
  // image has no names. They bound the memory a corrupt or hostile header can
  // make the reader allocate, at many times the size of this program's own
  // table (125 thousand symbols, 4 MB of names).
  static constexpr std::uint32_t kMaxSymbols = 4u << 20;
  static constexpr std::uint32_t kMaxStringTableBytes = 128u << 20;

  // Reads the headers, section table, symbol table and string table of the
  // image that `read` reads, and keeps the functions of its code sections.
  // nullopt when the headers do not parse or their stamp is not `expected`.
  // An image without a symbol table, or with one that is cut short, beyond
  // the limits or otherwise malformed, gives a table with what could be
  // read (possibly nothing); a malformed table never gives a name outside
  // its string table or an address outside its section.
  static std::optional<CoffFunctionTable> Read(const ReadImageAt& read,
                                               const ImageStamp& expected);

  // The symbol name, as stored (mangled), of the function that contains
  // `rva`, or "" when none is known (see the file comment).
  std::string_view FunctionAt(std::uint32_t rva) const;

  // How many function symbols were kept.
  std::size_t function_count() const;

 private:
  struct Entry {
    std::uint32_t rva = 0;
    // The name is names_.substr(name_offset, name_size); a size of 0 marks a
    // boundary: a section start or end where no function is known.
    std::uint32_t name_offset = 0;
    std::uint32_t name_size = 0;
  };

  std::vector<Entry> entries_;  // sorted by rva, one per rva
  std::string names_;
};

// The demangled name of the function that contains `address` in a module of
// this process, or "" when it is unknown. The first call for a module reads
// the module's symbol table from its file and keeps it (a few megabytes for
// this program; at most 8 modules are kept). Windows only: on other systems
// frames are named from debug information elsewhere, and this gives "".
std::string ModuleFunctionName(const void* address);

// A symbol name as the C++ ABI demangles it; `name` itself when it is not a
// mangled name.
std::string DemangleSymbol(std::string_view name);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_MODULE_SYMBOLS_H_
