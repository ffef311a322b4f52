// The COFF symbol table reader, on images built here byte by byte: what it
// names, what it refuses to name, and that malformed tables neither crash
// it nor make it name anything from outside the file.
#include "platform/module_symbols.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavo::platform {
namespace {

constexpr std::uint16_t kFunctionType = 0x20;
constexpr std::uint8_t kExternal = 2;
constexpr std::uint8_t kStatic = 3;
constexpr std::uint8_t kLabel = 6;
constexpr std::uint32_t kCode = 0x60000020;  // code, execute, read
constexpr std::uint32_t kData = 0xc0000040;  // initialized data, read, write
constexpr std::uint32_t kSymbolTableAt = 0x400;

void Put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

struct Section {
  std::uint32_t rva;
  std::uint32_t size;
  std::uint32_t characteristics;
};

struct Symbol {
  std::string name;
  std::uint32_t value;   // offset in the section
  std::int16_t section;  // 1-based
  std::uint16_t type = kFunctionType;
  std::uint8_t storage_class = kExternal;
  std::uint8_t aux = 0;  // auxiliary records after it (zero-filled)
};

// A PE32+ image with the given sections and symbols: headers, section table,
// then the symbol table at kSymbolTableAt and the string table after it.
// Names longer than 8 bytes go to the string table, as linkers put them.
struct Image {
  std::vector<Section> sections;
  std::vector<Symbol> symbols;
  std::uint32_t time_date_stamp = 0x5f000000;

  std::string Build() const {
    std::string out(kSymbolTableAt, '\0');
    out[0] = 'M';
    out[1] = 'Z';
    Put32(out, 0x3c, 0x40);
    std::memcpy(&out[0x40], "PE\0\0", 4);
    const std::size_t fh = 0x44;
    Put16(out, fh, 0x8664);
    Put16(out, fh + 2, static_cast<std::uint16_t>(sections.size()));
    Put32(out, fh + 4, time_date_stamp);
    Put32(out, fh + 8, kSymbolTableAt);
    std::uint32_t count = 0;
    for (const Symbol& s : symbols) count += 1 + s.aux;
    Put32(out, fh + 12, count);
    Put16(out, fh + 16, 0xf0);
    const std::size_t opt = fh + 20;
    Put16(out, opt, 0x20b);
    Put32(out, opt + 16, 0x1000);      // entry point
    Put32(out, opt + 56, 0x100000);    // size of image
    Put32(out, opt + 64, 0x12345678);  // checksum
    std::size_t at = opt + 0xf0;
    for (const Section& s : sections) {
      std::memcpy(&out[at], ".sect", 5);
      Put32(out, at + 8, s.size);
      Put32(out, at + 12, s.rva);
      Put32(out, at + 16, (s.size + 0x1ff) & ~0x1ffu);
      Put32(out, at + 36, s.characteristics);
      at += 40;
    }

    std::string strings(4, '\0');
    for (const Symbol& s : symbols) {
      std::string record(18, '\0');
      if (s.name.size() <= 8) {
        std::memcpy(&record[0], s.name.data(), s.name.size());
      } else {
        Put32(record, 4, static_cast<std::uint32_t>(strings.size()));
        strings += s.name;
        strings.push_back('\0');
      }
      Put32(record, 8, s.value);
      Put16(record, 12, static_cast<std::uint16_t>(s.section));
      Put16(record, 14, s.type);
      record[16] = static_cast<char>(s.storage_class);
      record[17] = static_cast<char>(s.aux);
      out += record;
      out.append(std::size_t{18} * s.aux, '\0');
    }
    Put32(strings, 0, static_cast<std::uint32_t>(strings.size()));
    return out + strings;
  }
};

// Reads from `bytes`, noting the largest single request.
struct MemoryReader {
  const std::string& bytes;
  std::size_t largest = 0;

  ReadImageAt Reader() {
    return [this](std::uint64_t offset, std::span<char> out) {
      largest = std::max(largest, out.size());
      if (offset > bytes.size() || out.size() > bytes.size() - offset) {
        return false;
      }
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return true;
    };
  }
};

std::optional<CoffFunctionTable> ReadTable(const std::string& bytes) {
  MemoryReader memory{bytes};
  std::optional<ImageStamp> stamp = ReadImageStamp(memory.Reader());
  if (!stamp) return std::nullopt;
  return CoffFunctionTable::Read(memory.Reader(), *stamp);
}

const std::string kLongName = "_ZN4kavo6logger8internal12CaptureStackEy";

// .text at 0x1000 (0x400 bytes), .data at 0x2000, text2 at 0x3000 (0x100).
Image SampleImage() {
  Image image;
  image.sections = {
      {0x1000, 0x400, kCode}, {0x2000, 0x200, kData}, {0x3000, 0x100, kCode}};
  image.symbols = {
      {"main", 0x10, 1},
      {kLongName, 0x40, 1},
      {"local", 0x80, 1, kFunctionType, kStatic},
      {"8charsxx", 0xc0, 1},
      // An alias at the same address: the first symbol names it.
      {"alias1", 0x100, 1},
      {"alias2", 0x100, 1},
      // A label inside a function does not end it.
      {".L_inner", 0x120, 1, 0, kLabel},
      // An untyped external in code: an import thunk.
      {"GetTickCount", 0x180, 1, 0, kExternal},
      // A section definition (static, with an auxiliary record): another
      // object's code starts here without a named function.
      {".text", 0x200, 1, 0, kStatic, 1},
      {"after_gap", 0x300, 1, kFunctionType, kExternal, 1},
      // A function symbol in data is not code.
      {"in_data", 0x10, 2},
      {"second", 0x0, 3},
  };
  return image;
}

TEST(CoffFunctionTableTest, NamesTheFunctionAtOrBelowAnAddress) {
  const std::string bytes = SampleImage().Build();
  std::optional<CoffFunctionTable> table = ReadTable(bytes);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->function_count(), 8u);

  struct Case {
    std::uint32_t rva;
    std::string name;
  };
  const Case cases[] = {
      {0x0, ""},
      {0x1000, ""},  // the section starts before its first function
      {0x100f, ""},
      {0x1010, "main"},
      {0x103f, "main"},
      {0x1040, kLongName},
      {0x1085, "local"},
      {0x10c0, "8charsxx"},
      {0x1100, "alias1"},
      {0x1130, "alias1"},
      {0x1190, "GetTickCount"},
      {0x1200, ""},
      {0x12ff, ""},
      {0x1300, "after_gap"},
      {0x13ff, "after_gap"},
      {0x1400, ""},  // past the end of .text
      {0x2010, ""},  // data
      {0x3000, "second"},
      {0x30ff, "second"},
      {0x3100, ""},
      {0xffffffff, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "rva 0x" << c.rva);
    EXPECT_EQ(table->FunctionAt(c.rva), c.name);
  }
}

TEST(CoffFunctionTableTest, RefusesAnotherImageOrNoImage) {
  const std::string bytes = SampleImage().Build();
  MemoryReader memory{bytes};
  std::optional<ImageStamp> stamp = ReadImageStamp(memory.Reader());
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->machine, 0x8664);
  EXPECT_EQ(stamp->number_of_sections, 3);
  EXPECT_EQ(stamp->pointer_to_symbol_table, kSymbolTableAt);
  EXPECT_EQ(stamp->number_of_symbols, 14u);  // 12 and 2 auxiliary
  EXPECT_EQ(stamp->address_of_entry_point, 0x1000u);
  EXPECT_EQ(stamp->size_of_image, 0x100000u);
  EXPECT_EQ(stamp->check_sum, 0x12345678u);

  // The same file rebuilt at another time is another image.
  Image rebuilt = SampleImage();
  rebuilt.time_date_stamp += 1;
  MemoryReader other{rebuilt.Build()};
  EXPECT_FALSE(CoffFunctionTable::Read(other.Reader(), *stamp).has_value());

  struct Case {
    const char* what;
    std::size_t at;
    char byte;
  };
  const Case broken[] = {
      {"no MZ", 0, 'X'},
      {"no PE signature", 0x41, 'X'},
      {"a PE32 header's magic is 0x10b, PE32+ 0x20b", 0x58, 0x03},
      {"optional header too short for the checksum", 0x54, 0x20},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.what);
    std::string bad = bytes;
    bad[c.at] = c.byte;
    if (c.at == 0x54) bad[0x55] = 0;
    MemoryReader reader{bad};
    EXPECT_FALSE(ReadImageStamp(reader.Reader()).has_value());
  }
  for (std::size_t size :
       {std::size_t{0}, std::size_t{0x3f}, std::size_t{0x60}}) {
    const std::string cut = bytes.substr(0, size);
    MemoryReader reader{cut};
    EXPECT_FALSE(ReadImageStamp(reader.Reader()).has_value()) << size;
  }
}

TEST(CoffFunctionTableTest, MalformedTablesKeepWhatIsSound) {
  struct Case {
    const char* what;
    std::function<void(std::string& bytes)> damage;
    std::vector<std::pair<std::uint32_t, std::string>> expect;
  };
  // Offsets into SampleImage's bytes.
  constexpr std::size_t kSymbols = kSymbolTableAt;
  constexpr std::size_t kFileHeader = 0x44;
  constexpr std::size_t kStrings = kSymbols + 18 * 14;
  const Case cases[] = {
      {"string table cut off: long names go, short names stay",
       [](std::string& b) { b.resize(kStrings + 10); },
       {{0x1010, "main"}, {0x1040, "main"}, {0x1085, "local"}}},
      {"string table size beyond the limit",
       [](std::string& b) { Put32(b, kStrings, 0xffffffff); },
       {{0x1040, "main"}, {0x1085, "local"}}},
      {"string table without its last NUL",
       [](std::string& b) { b.back() = 'x'; },
       {{0x1040, kLongName}, {0x1300, ""}}},
      {"name offset past the string table",
       [](std::string& b) { Put32(b, kSymbols + 18 + 4, 0x7fffffff); },
       {{0x1040, "main"}}},
      {"name offset inside the size field",
       [](std::string& b) { Put32(b, kSymbols + 18 + 4, 0); },
       {{0x1040, "main"}}},
      {"section number past the section table",
       [](std::string& b) { Put16(b, kSymbols + 12, 9); },
       {{0x1010, ""}, {0x1040, kLongName}}},
      {"negative section number",
       [](std::string& b) { Put16(b, kSymbols + 12, 0xfffe); },
       {{0x1010, ""}}},
      {"value past the end of its section",
       [](std::string& b) { Put32(b, kSymbols + 18 + 8, 0x400); },
       {{0x1040, "main"}, {0x1400, ""}}},
      {"auxiliary records running past the table",
       [](std::string& b) { b[kSymbols + 18 * 12 + 17] = 100; },  // in_data
       {{0x3000, ""}, {0x1010, "main"}}},
      {"symbol table past the end of the file",
       [](std::string& b) { Put32(b, kFileHeader + 8, 0x7ffffff0); },
       {{0x1010, ""}}},
      {"more symbols than the file holds",
       [](std::string& b) { Put32(b, kFileHeader + 12, 1'000'000); },
       {{0x1010, ""}}},
      {"a string table larger than the file",
       [](std::string& b) { Put32(b, kStrings, 100'000'000); },
       {{0x1040, "main"}, {0x1085, "local"}}},
      {"more symbols than the limit",
       [](std::string& b) { Put32(b, kFileHeader + 12, 0xffffffff); },
       {{0x1010, ""}}},
      {"no symbol table",
       [](std::string& b) { Put32(b, kFileHeader + 8, 0); },
       {{0x1010, ""}}},
      {"section table cut off",
       [](std::string& b) { Put16(b, kFileHeader + 2, 0xffff); },
       {{0x1010, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = SampleImage().Build();
    c.damage(bytes);
    MemoryReader memory{bytes};
    std::optional<ImageStamp> stamp = ReadImageStamp(memory.Reader());
    ASSERT_TRUE(stamp.has_value());
    std::optional<CoffFunctionTable> table =
        CoffFunctionTable::Read(memory.Reader(), *stamp);
    ASSERT_TRUE(table.has_value());
    for (const auto& [rva, name] : c.expect) {
      EXPECT_EQ(table->FunctionAt(rva), name) << std::hex << rva;
    }
    // Whatever the headers claim, nothing larger than the file is read, so
    // no buffer larger than the file is allocated.
    EXPECT_LE(memory.largest, bytes.size());
  }
}

// Random damage anywhere in an image: reading never fails outside the file,
// and every name it gives is a run of the file's own bytes.
TEST(CoffFunctionTableTest, RandomlyDamagedImagesGiveOnlyNamesFromTheFile) {
  const std::string good = SampleImage().Build();
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> position(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  int tables = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) {
      bytes[position(random)] = static_cast<char>(byte(random));
    }
    std::optional<CoffFunctionTable> table = ReadTable(bytes);
    if (!table) continue;
    ++tables;
    for (std::uint32_t rva = 0; rva < 0x3200; rva += 0x10) {
      const std::string_view name = table->FunctionAt(rva);
      if (name.empty()) continue;
      ASSERT_NE(bytes.find(name), std::string::npos)
          << "round " << round << " rva " << rva;
    }
  }
  EXPECT_GT(tables, 1000);  // most damage leaves the headers readable
}

TEST(DemangleSymbolTest, Cases) {
  struct Case {
    std::string_view in, out;
  };
  constexpr Case kCases[] = {
      {"_ZN4kavo6logger8internal12CaptureStackEy",
       "kavo::logger::internal::CaptureStack(unsigned long long)"},
      {"_ZN12_GLOBAL__N_13RunEv", "(anonymous namespace)::Run()"},
      {"GetTickCount", "GetTickCount"},
      {"main", "main"},
      {"_Z", "_Z"},  // not a whole mangled name
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(DemangleSymbol(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavo::platform
