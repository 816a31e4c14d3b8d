#include "platform/thread.hpp"

#include <pthread.h>

#include <string>

#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

void* run_work(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc =
      pthread_create(&thread, &attr, run_work, const_cast<void*>(static_cast<const void*>(&work)));
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(os_error_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quorvel::platform
