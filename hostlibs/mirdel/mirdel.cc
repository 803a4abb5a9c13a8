// Exports of libmirdel. The module also looks up files_writes, files_save,
// get_cfg, modify_cfg and modify_sys_cfg but never calls them, so they are
// left out: a missing name is what the module expects of a read-only host.
#include <type_traits>

#include "config_store.h"
#include "hostlib_api.h"

extern "C" {

HOSTLIB_API const char* VORNU_CALL get_sys_cfg(const char* key, const char* section) {
  if (key == nullptr || section == nullptr) return nullptr;
  return mirdel::LookUpValue(section, key);
}

HOSTLIB_API const char* VORNU_CALL get_log_path(void) {
  return mirdel::LookUpValue("vornu", "log_path");
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&get_sys_cfg), get_sys_cfg_fn>);
static_assert(std::is_same_v<decltype(&get_log_path), get_log_path_fn>);
