#include "platform/stack.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>

#include <cstdint>
#include <cwchar>
#include <mutex>
#include <new>

#include "platform/process.h"
#include "platform/win/wide.h"

namespace snstock::platform {

namespace {

// DbgHelp spells an unnamed namespace "`anonymous namespace'"; the log shows
// names as on Linux, "(anonymous namespace)".
std::string gccSpelling(std::string name) {
  static constexpr std::string_view kDbgHelp = "`anonymous namespace'";
  static constexpr std::string_view kGcc = "(anonymous namespace)";
  for (size_t at = name.find(kDbgHelp); at != std::string::npos; at = name.find(kDbgHelp, at))
    name.replace(at, kDbgHelp.size(), kGcc);
  return name;
}

// Every DbgHelp call is made under this lock: the library is single-threaded.
std::mutex& dbghelpMutex() {
  static std::mutex mu;
  return mu;
}

// Loads the symbols of the modules in the process, once; false if DbgHelp
// could not start (then frames have no names).
bool symbolsLoaded(HANDLE process) {
  static const bool loaded = [process] {
    ::SymSetOptions(SYMOPT_LOAD_LINES | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
    // The exe's folder first, so the PDB beside it is found whatever the
    // working folder (a service starts in the system folder).
    const std::wstring folder = executableDirectory().wstring();
    return ::SymInitializeW(process, folder.empty() ? nullptr : folder.c_str(), TRUE) != FALSE;
  }();
  return loaded;
}

}  // namespace

std::vector<StackFrame> currentStack() {
  void* addresses[62];  // older Windows take fewer than 63 frames in all
  const USHORT count = ::CaptureStackBackTrace(1, 62, addresses, nullptr);  // this function left out
  std::vector<StackFrame> frames(count);
  const HANDLE process = ::GetCurrentProcess();
  std::lock_guard lock(dbghelpMutex());
  if (!symbolsLoaded(process)) return frames;
  constexpr size_t kMaxName = 1024;
  alignas(SYMBOL_INFOW) char symbolBuffer[sizeof(SYMBOL_INFOW) + kMaxName * sizeof(wchar_t)];
  const HMODULE self = ::GetModuleHandleW(nullptr);
  for (USHORT i = 0; i < count; ++i) {
    // A return address: the call is the instruction before it, and may sit
    // on another line or even in another function.
    const DWORD64 address = reinterpret_cast<uintptr_t>(addresses[i]) - 1;
    auto* symbol = new (symbolBuffer) SYMBOL_INFOW{};
    symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
    symbol->MaxNameLen = kMaxName;
    DWORD64 offset = 0;
    if (::SymFromAddrW(process, address, &offset, symbol))
      frames[i].function = gccSpelling(narrow({symbol->Name, ::wcsnlen(symbol->Name, kMaxName)}));
    // Windows' own DLLs: named, but no source of the build's (wine's carry
    // some), so the log leaves them out like the C library's on Linux.
    HMODULE owner = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(addresses[i]), &owner) ||
        owner != self)
      continue;
    IMAGEHLP_LINEW64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD lineOffset = 0;
    if (::SymGetLineFromAddrW64(process, address, &lineOffset, &line) && line.FileName) {
      frames[i].file = narrow(line.FileName);
      frames[i].line = line.LineNumber;
    }
  }
  return frames;
}

}  // namespace snstock::platform
