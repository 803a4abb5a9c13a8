// The paths that rules and jobs name, checked before anything is read,
// written or deleted below them.
#ifndef VORNU_CORE_PATH_TRUST_H_
#define VORNU_CORE_PATH_TRUST_H_

namespace vornu {

class CFileManage;

// False when directory `path` can only be reached through a link that
// another user controls (sys_CheckPath); that link is then reported through
// the message channel and an error trace of `where`. A missing path passes:
// the caller's own checks judge it. follow_last: path may itself be a link
// of root or of this process's user.
bool PathTrusted(CFileManage& manager, const char* path, bool follow_last, const char* where);

}  // namespace vornu

#endif  // VORNU_CORE_PATH_TRUST_H_
