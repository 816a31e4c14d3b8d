/*
 * Starts and names the program's threads through pthreads. run_with_stack makes a thread with a
 * chosen stack size and passes it a StackWork that points at the caller's work. It joins that
 * thread before returning, so the job and the work outlive it. name_this_thread cuts names to 15
 * bytes, and thread_start_failed logs the system's error text and returns it.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <string>

#include "common/log.hpp"
#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

// 15 bytes plus the terminating NUL make the 16 that Linux keeps.
constexpr std::size_t kNameBytes = 15;

struct StackWork {
  std::string name;
  const std::function<void()>* work;
};

void* run_work(void* arg) {
  const auto* job = static_cast<const StackWork*>(arg);
  name_this_thread(job->name);
  (*job->work)();
  return nullptr;
}

}  // namespace

void name_this_thread(std::string_view name) {
  if (name.empty()) return;
  // Longer names are refused whole, not cut, so they are cut here.
  const std::string kept(name.substr(0, kNameBytes));
  pthread_setname_np(pthread_self(), kept.c_str());
}

Error thread_start_failed(std::string_view name, int code) {
  std::string error = os_error_text(code);
  log::error(name.empty() ? "Unable to start a thread: " + error
                          : "Unable to start thread " + std::string(name) + ": " + error);
  return err(std::move(error));
}

Status run_with_stack(std::string_view name, std::size_t stack_bytes,
                      const std::function<void()>& work) {
  // The job lives on this frame; it lasts because the thread is joined before return.
  StackWork job{std::string(name), &work};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_work, &job);
  // Destroyed before rc is checked, so a failed start releases the attributes too.
  pthread_attr_destroy(&attr);
  if (rc != 0) return thread_start_failed(name, rc);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quorvel::platform
