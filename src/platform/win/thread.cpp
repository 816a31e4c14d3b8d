/*
 * Names threads through SetThreadDescription when kernel32 exports it, logs thread start failures,
 * and runs work on a fresh thread with a chosen stack size, waiting until it ends. run_with_stack
 * hands the thread a StackWork on its own stack, which stays valid because the caller blocks until
 * the thread exits.
 */
#include "platform/thread.hpp"

#include <windows.h>

#include <string>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/win/wide_text.hpp"

namespace quorvel::platform {

namespace {

struct StackWork {
  std::string name;
  const std::function<void()>* work;
};

DWORD WINAPI run_work(void* arg) {
  const auto* job = static_cast<const StackWork*>(arg);
  name_this_thread(job->name);
  (*job->work)();
  return 0;
}

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription is there from Windows 10 1607 on: looked up, not linked.
SetDescription set_description() {
  // Looked up once, on the first call; later calls reuse the pointer, which is null when the
  // export is absent.
  static const auto call = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  return call;
}

}  // namespace

void name_this_thread(std::string_view name) {
  if (name.empty()) return;
  // Without the export, naming is skipped.
  if (auto call = set_description()) call(::GetCurrentThread(), win::to_wide(name).c_str());
}

Error thread_start_failed(std::string_view name, int code) {
  std::string error = os_error_text(code);
  log::error(name.empty() ? "Unable to start a thread: " + error
                          : "Unable to start thread " + std::string(name) + ": " + error);
  return err(std::move(error));
}

Status run_with_stack(std::string_view name, std::size_t stack_bytes,
                      const std::function<void()>& work) {
  StackWork job{std::string(name), &work};
  // The size reserves address space rather than committing it.
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, run_work, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return thread_start_failed(name, static_cast<int>(::GetLastError()));
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return {};
}

}  // namespace quorvel::platform
