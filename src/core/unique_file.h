// A stream of sys_OpenFile, or a descriptor of sys_BeneathOpenSource,
// closed on scope exit.
#ifndef VORNU_CORE_UNIQUE_FILE_H_
#define VORNU_CORE_UNIQUE_FILE_H_

#include <cstdio>
#include <memory>

#include "kelpra.h"

namespace vornu {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

class UniqueSource {
 public:
  explicit UniqueSource(int32_t fd) : fd_(fd) {}
  ~UniqueSource() { sys_CloseSource(fd_); }
  UniqueSource(const UniqueSource&) = delete;
  UniqueSource& operator=(const UniqueSource&) = delete;
  bool valid() const { return fd_ >= 0; }
  int32_t get() const { return fd_; }

 private:
  int32_t fd_;
};

}  // namespace vornu

#endif  // VORNU_CORE_UNIQUE_FILE_H_
