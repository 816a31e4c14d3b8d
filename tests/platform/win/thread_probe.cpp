/*
 * Test helpers that report the calling thread's name, found through a kernel32 function looked up
 * at run time, and the size of its stack.
 */
#include "thread_probe.hpp"

#include <windows.h>

#include "platform/win/wide_text.hpp"

namespace quorvel::platform::probe {

std::string this_thread_name() {
  // Looked up as the program looks up its setter (mingw-w64's headers lack both).
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  wchar_t* name = nullptr;
  // An empty string stands for a missing function, a failed call or no name.
  if (get == nullptr || FAILED(get(::GetCurrentThread(), &name)) || name == nullptr) return {};
  // The name is converted before the system's buffer is freed.
  std::string text = win::to_utf8(name);
  ::LocalFree(name);
  return text;
}

std::string kept_thread_name(const std::string& name) { return name; }

std::size_t this_thread_stack_bytes() {
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  // The stack's size is the span between its lowest and highest addresses.
  return static_cast<std::size_t>(high - low);
}

}  // namespace quorvel::platform::probe
