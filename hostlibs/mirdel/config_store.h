// The host configuration behind the exports: one implementation per platform.
#ifndef VORNU_HOSTLIBS_MIRDEL_CONFIG_STORE_H_
#define VORNU_HOSTLIBS_MIRDEL_CONFIG_STORE_H_

namespace mirdel {

// Environment variable naming the configuration file; vornu.ini in the
// current directory otherwise.
inline constexpr char kConfigEnv[] = "VORNU_CONFIG";
inline constexpr char kDefaultConfigFile[] = "vornu.ini";

// The value of `key` in `section` (both non-null), or null when the file,
// the section or the key is missing. Names match without regard to ASCII
// case. The file is read on first use; a returned text stays valid and
// unchanged until the library is unloaded.
const char* LookUpValue(const char* section, const char* key) noexcept;

}  // namespace mirdel

#endif  // VORNU_HOSTLIBS_MIRDEL_CONFIG_STORE_H_
