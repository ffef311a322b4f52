// A library that proves it was loaded: when any program loads it, it
// creates the file that KAVO_PLANTED_MARKER names. Planted where a program
// might load code by name, it shows whether that program did.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t marker[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"KAVO_PLANTED_MARKER", marker,
                                           MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  }
  return TRUE;
}
