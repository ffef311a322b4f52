// The Windows build's OpenSSL loads no code by name. It is built without
// dynamic loading and without engines, so its module directory is never
// consulted: a library planted there, or anywhere, is never loaded, by name
// or by path. And the directories compiled into it are administrators'
// folders, not paths of the build machine.
#include <windows.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "gtest/gtest.h"

namespace kavo::exchange {
namespace {

namespace fs = std::filesystem;

// The directory of this test program, where the build puts the planted
// library's original.
fs::path ProgramDirectory() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

// A directory as OpenSSL reports it (`MODULESDIR: "<dir>"`), or "" when
// it reports none.
std::string CompiledDirectory(int which) {
  const std::string info = OpenSSL_version(which);
  const size_t open = info.find('"');
  const size_t close = info.rfind('"');
  if (open == std::string::npos || close <= open) return "";
  return info.substr(open + 1, close - open - 1);
}

// Every directory compiled in is one that only administrators can write on
// Windows, not a path of the build machine (which Windows would read as a
// folder on the current drive that any user may create).
TEST(OpenSslLoadingTest, ItsDirectoriesAreAdministratorsFolders) {
  for (int which : {OPENSSL_DIR, OPENSSL_MODULES_DIR, OPENSSL_ENGINES_DIR}) {
    SCOPED_TRACE(OpenSSL_version(which));
    const std::string dir = CompiledDirectory(which);
    if (which == OPENSSL_ENGINES_DIR && dir.empty()) continue;  // no engines
    EXPECT_EQ(dir.rfind("C:/Program Files/", 0), 0u);
  }
}

TEST(OpenSslLoadingTest, APlantedProviderIsNeverLoaded) {
  const std::string modules = CompiledDirectory(OPENSSL_MODULES_DIR);
  ASSERT_NE(modules, "") << OpenSSL_version(OPENSSL_MODULES_DIR);
  const fs::path original = ProgramDirectory() / "planted_module.dll";
  ASSERT_TRUE(fs::exists(original)) << original;

  std::error_code ec;
  fs::create_directories(modules, ec);
  ASSERT_FALSE(ec) << modules << ": " << ec.message();
  const fs::path planted = fs::path(modules) / "planted.dll";
  fs::copy_file(original, planted, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << planted << ": " << ec.message();
  const fs::path marker = fs::temp_directory_path() / "kavo-planted-marker";
  fs::remove(marker, ec);
  ASSERT_TRUE(SetEnvironmentVariableW(L"KAVO_PLANTED_MARKER",
                                      marker.wstring().c_str()));

  for (const std::string& name :
       {std::string("planted"), planted.string()}) {
    SCOPED_TRACE(name);
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name.c_str());
    EXPECT_EQ(provider, nullptr);
    if (provider != nullptr) OSSL_PROVIDER_unload(provider);
    ERR_clear_error();
    EXPECT_FALSE(fs::exists(marker));
  }

  // The library does mark a load: loading it on purpose leaves the marker.
  HMODULE loaded = LoadLibraryW(planted.wstring().c_str());
  ASSERT_NE(loaded, nullptr);
  FreeLibrary(loaded);
  EXPECT_TRUE(fs::exists(marker));

  fs::remove(marker, ec);
  fs::remove(planted, ec);
  SetEnvironmentVariableW(L"KAVO_PLANTED_MARKER", nullptr);
}

}  // namespace
}  // namespace kavo::exchange
