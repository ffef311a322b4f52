#include "platform/module_symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kavo::platform {
namespace {

// Field sizes and values of the PE/COFF format.
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kNtOffsetField = 0x3c;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kOptionalHeaderNeeded = 68;  // up to CheckSum
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 18;
constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint32_t kScnCntCode = 0x00000020;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint8_t kClassExternal = 2;
constexpr std::uint8_t kClassStatic = 3;
constexpr std::uint16_t kComplexTypeMask = 0x30;
constexpr std::uint16_t kComplexTypeFunction = 0x20;

std::uint16_t Le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t Le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) |
         static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 |
         static_cast<std::uint32_t>(b[3]) << 24;
}

// Whether `size` bytes at `offset` can be read, found by reading the last
// of them, before a buffer for all of them is allocated: a header that
// claims a table past the end of the file costs nothing.
bool Readable(const ReadImageAt& read, std::uint64_t offset,
              std::uint64_t size) {
  char last;
  return size != 0 && read(offset + size - 1, std::span<char>(&last, 1));
}

struct Headers {
  ImageStamp stamp;
  std::uint64_t section_table = 0;  // file offset
};

std::optional<Headers> ReadHeaders(const ReadImageAt& read) {
  char dos[kDosHeaderSize];
  if (!read(0, dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t nt = Le32(dos + kNtOffsetField);
  char file[4 + kFileHeaderSize];
  if (!read(nt, file) || std::memcmp(file, "PE\0\0", 4) != 0) {
    return std::nullopt;
  }
  const char* fh = file + 4;
  const std::uint16_t optional_size = Le16(fh + 16);
  if (optional_size < kOptionalHeaderNeeded) return std::nullopt;
  char opt[kOptionalHeaderNeeded];
  if (!read(nt + sizeof(file), opt)) return std::nullopt;
  const std::uint16_t magic = Le16(opt);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) return std::nullopt;

  Headers h;
  h.stamp.machine = Le16(fh);
  h.stamp.number_of_sections = Le16(fh + 2);
  h.stamp.time_date_stamp = Le32(fh + 4);
  h.stamp.pointer_to_symbol_table = Le32(fh + 8);
  h.stamp.number_of_symbols = Le32(fh + 12);
  // These three sit at the same offsets in PE32 and PE32+ headers.
  h.stamp.address_of_entry_point = Le32(opt + 16);
  h.stamp.size_of_image = Le32(opt + 56);
  h.stamp.check_sum = Le32(opt + 64);
  h.section_table = nt + sizeof(file) + optional_size;
  return h;
}

struct CodeSection {
  std::uint32_t start = 0;  // RVA
  std::uint32_t size = 0;   // bytes from start, clamped to the address space
};

// A symbol kept for the table before sorting.
struct Candidate {
  std::uint32_t rva;
  bool boundary;
  std::uint32_t order;  // position in the symbol table, for stable ties
  std::string_view name;
};

}  // namespace

std::optional<ImageStamp> ReadImageStamp(const ReadImageAt& read) {
  std::optional<Headers> h = ReadHeaders(read);
  if (!h) return std::nullopt;
  return h->stamp;
}

std::optional<CoffFunctionTable> CoffFunctionTable::Read(
    const ReadImageAt& read, const ImageStamp& expected) {
  std::optional<Headers> headers = ReadHeaders(read);
  if (!headers || headers->stamp != expected) return std::nullopt;
  const ImageStamp& stamp = headers->stamp;
  CoffFunctionTable table;

  // Section numbers in symbols are 1-based indexes into this; a section that
  // holds no code stays empty, so its symbols are dropped.
  std::vector<CodeSection> sections(stamp.number_of_sections);
  {
    const std::size_t bytes = sections.size() * kSectionHeaderSize;
    if (!Readable(read, headers->section_table, bytes)) return table;
    std::string raw(bytes, '\0');
    if (!read(headers->section_table, raw)) return table;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const char* s = raw.data() + i * kSectionHeaderSize;
      const std::uint32_t characteristics = Le32(s + 36);
      if ((characteristics & (kScnCntCode | kScnMemExecute)) == 0) continue;
      const std::uint32_t virtual_size = Le32(s + 8);
      const std::uint32_t start = Le32(s + 12);
      const std::uint64_t size =
          virtual_size != 0 ? virtual_size : Le32(s + 16);
      sections[i].start = start;
      sections[i].size = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(size, UINT32_MAX - start));
    }
  }

  std::vector<Candidate> candidates;
  for (const CodeSection& s : sections) {
    if (s.size == 0) continue;
    candidates.push_back({s.start, true, 0, {}});
    candidates.push_back({s.start + s.size, true, 0, {}});
  }

  std::string symbols;
  std::string strings;
  const std::uint32_t count = stamp.number_of_symbols;
  if (stamp.pointer_to_symbol_table != 0 && count != 0 &&
      count <= kMaxSymbols) {
    const std::size_t bytes = std::size_t{count} * kSymbolSize;
    if (Readable(read, stamp.pointer_to_symbol_table, bytes)) {
      symbols.resize(bytes);
      if (!read(stamp.pointer_to_symbol_table, symbols)) symbols.clear();
    }
  }
  if (!symbols.empty()) {
    // The string table follows the symbols; its first four bytes hold its
    // size, themselves included. Without it, short names still work.
    const std::uint64_t at =
        std::uint64_t{stamp.pointer_to_symbol_table} + symbols.size();
    char size_field[4];
    if (read(at, size_field)) {
      const std::uint32_t size = Le32(size_field);
      if (size > 4 && size <= kMaxStringTableBytes &&
          Readable(read, at, size)) {
        strings.resize(size);
        if (!read(at, strings)) strings.clear();
      }
    }
  }

  for (std::uint32_t i = 0; i < count && !symbols.empty();) {
    const char* sym = symbols.data() + std::size_t{i} * kSymbolSize;
    const std::uint32_t value = Le32(sym + 8);
    const auto section = static_cast<std::int16_t>(Le16(sym + 12));
    const std::uint16_t type = Le16(sym + 14);
    const auto storage_class = static_cast<std::uint8_t>(sym[16]);
    const auto aux = static_cast<std::uint8_t>(sym[17]);
    const std::uint32_t order = i;
    i += 1 + std::uint32_t{aux};

    if (section <= 0 || static_cast<std::size_t>(section) > sections.size()) {
      continue;  // undefined, absolute or debugging symbols
    }
    const CodeSection& in = sections[static_cast<std::size_t>(section) - 1];
    if (value >= in.size) continue;  // also drops non-code sections (size 0)

    const bool typed_function =
        (type & kComplexTypeMask) == kComplexTypeFunction &&
        (storage_class == kClassExternal || storage_class == kClassStatic);
    // External symbols in code without a type are entry points all the
    // same: import thunks and functions written in assembly.
    const bool function = typed_function || storage_class == kClassExternal;
    // A static symbol with auxiliary records defines a section: where an
    // object file's code (or one function's COMDAT section) begins.
    const bool boundary = !function && storage_class == kClassStatic && aux > 0;
    if (!function && !boundary) continue;

    std::string_view name;
    if (function) {
      if (Le32(sym) != 0) {
        name = std::string_view(sym, 8);
        name = name.substr(0, name.find('\0'));
      } else {
        const std::uint32_t offset = Le32(sym + 4);
        if (offset < 4 || offset >= strings.size()) continue;
        const std::size_t end = strings.find('\0', offset);
        if (end == std::string::npos) continue;
        name = std::string_view(strings).substr(offset, end - offset);
      }
      if (name.empty()) continue;
    }
    candidates.push_back({in.start + value, boundary, order, name});
  }

  // At one address a function wins over a boundary (an object's first
  // function starts where its section does), and the earlier symbol over a
  // later one, so the choice among aliases does not depend on the sort.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) {
              if (a.rva != b.rva) return a.rva < b.rva;
              if (a.boundary != b.boundary) return !a.boundary;
              return a.order < b.order;
            });
  std::size_t name_bytes = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0 && candidates[i].rva == candidates[i - 1].rva) continue;
    name_bytes += candidates[i].name.size();
  }
  table.names_.reserve(name_bytes);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (i > 0 && c.rva == candidates[i - 1].rva) continue;
    Entry entry;
    entry.rva = c.rva;
    entry.name_offset = static_cast<std::uint32_t>(table.names_.size());
    entry.name_size = static_cast<std::uint32_t>(c.name.size());
    table.names_.append(c.name);
    table.entries_.push_back(entry);
  }
  table.entries_.shrink_to_fit();
  return table;
}

std::string_view CoffFunctionTable::FunctionAt(std::uint32_t rva) const {
  auto after = std::upper_bound(
      entries_.begin(), entries_.end(), rva,
      [](std::uint32_t r, const Entry& e) { return r < e.rva; });
  if (after == entries_.begin()) return {};
  const Entry& e = *(after - 1);
  return std::string_view(names_).substr(e.name_offset, e.name_size);
}

std::size_t CoffFunctionTable::function_count() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(),
                    [](const Entry& e) { return e.name_size != 0; }));
}

std::string DemangleSymbol(std::string_view name) {
  const std::string mangled(name);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
      &std::free);
  if (status != 0 || demangled == nullptr) return mangled;
  return demangled.get();
}

}  // namespace kavo::platform
