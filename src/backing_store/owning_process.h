// OwningProcess: the process that opened a connection. A forked child inherits
// the parent's sockets and database handles; used there, its statements would
// interleave with the parent's on one session, and closing them there would end
// the parent's session or drop its file locks. So a connection works only in
// the process that opened it, and another process leaves it untouched even
// when destroying it. Any thread may ask.
#ifndef ZORVEX_BACKING_STORE_OWNING_PROCESS_H_
#define ZORVEX_BACKING_STORE_OWNING_PROCESS_H_

#include <unistd.h>

#include <string>

#include "backing_store/store_error.h"

namespace zorvex::internal::backing_store {

class OwningProcess {
 public:
  OwningProcess() : pid_(getpid()) {}

  bool IsCurrent() const { return getpid() == pid_; }

  // Throws StoreError naming the store kind ("PostgreSQL", "SQLite", "Redis")
  // when called in another process.
  void Require(const char* store) const {
    if (IsCurrent()) return;
    throw StoreError(std::string("This ") + store +
                     " connection was opened by another process (the index object was used "
                     "after fork()); open the index again in this process with load_index().");
  }

 private:
  pid_t pid_;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_OWNING_PROCESS_H_
