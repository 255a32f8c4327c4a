/*
 * Names the calling thread and reports its kernel thread id.
 */
#include "foundation/runtime/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace ulmo {

void SetCurrentThreadName(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

long CurrentThreadId() {
  // Asked of the kernel once per thread; later calls return the cached value.
  thread_local long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace ulmo
