/*
 * Refuses a path only when sys_CheckPath answers KELPRA_PATH_UNSAFE and lets other results pass; a
 * refusal reports the link found before it returns false.
 */
#include "path_trust.h"

#include "kelpra.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "trace.h"

namespace vornu {

bool PathTrusted(CFileManage& manager, const char* path, bool follow_last, const char* where) {
  char refused[4096] = {};
  if (sys_CheckPath(path, follow_last ? 1 : 0, refused, sizeof refused) != KELPRA_PATH_UNSAFE) {
    return true;
  }
  ReportMsg(&manager, msg::kUnsafeLink, refused);
  VORNU_TRACE_ERROR(kSourceManage, where, "unsafe link '%s' on the way to '%s'", refused, path);
  return false;
}

}  // namespace vornu
