// A stream of sys_OpenFile closed on scope exit.
#ifndef VORNU_CORE_UNIQUE_FILE_H_
#define VORNU_CORE_UNIQUE_FILE_H_

#include <cstdio>
#include <memory>

namespace vornu {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace vornu

#endif  // VORNU_CORE_UNIQUE_FILE_H_
