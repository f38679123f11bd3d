// thread_name.h: names the calling thread as the system shows it (ps -L,
// top -H, /proc/PID/task/*/comm, a debugger), so that what each of the
// host's threads costs can be told apart. Names longer than 15 characters
// are cut there.
#ifndef KVX_HOST_COM_THREAD_NAME_H_
#define KVX_HOST_COM_THREAD_NAME_H_

#include <pthread.h>

#include <cstring>

namespace kvx {
namespace host {

inline void NameThisThread(const char* name) {
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);  // a name is a help, not a need: no check
}

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_COM_THREAD_NAME_H_
