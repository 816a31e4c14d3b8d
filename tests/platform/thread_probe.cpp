/*
 * Reads the calling thread's name and stack size from pthreads; when a call fails, the zeroed name
 * buffer gives an empty string and the stack size stays 0.
 */
#include "thread_probe.hpp"

#include <pthread.h>

namespace quorvel::platform::probe {

std::string this_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::string kept_thread_name(const std::string& name) { return name.substr(0, 15); }

std::size_t this_thread_stack_bytes() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return stack;
}

}  // namespace quorvel::platform::probe
