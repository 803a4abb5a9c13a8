// Content checksums: XXH64 (seed 0) from the xxHash library, inlined so
// that every platform computes it the same way without a shared library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

#include "kelpra.h"

static_assert(sizeof(XXH64_state_t) <= sizeof(SysHash), "SysHash holds an XXH64 state");
static_assert(alignof(XXH64_state_t) <= alignof(SysHash), "SysHash is aligned for it");

namespace {

XXH64_state_t* State(SysHash* hash) { return std::launder(reinterpret_cast<XXH64_state_t*>(hash)); }
const XXH64_state_t* State(const SysHash* hash) {
  return std::launder(reinterpret_cast<const XXH64_state_t*>(hash));
}

}  // namespace

extern "C" KELPRA_API void sys_HashStart(SysHash* hash) {
  if (hash == nullptr) return;
  XXH64_reset(new (hash) XXH64_state_t, 0);
}

extern "C" KELPRA_API void sys_HashAdd(SysHash* hash, const void* data, size_t length) {
  if (hash == nullptr || length == 0) return;
  XXH64_update(State(hash), data, length);
}

extern "C" KELPRA_API uint64_t sys_HashValue(const SysHash* hash) {
  return hash == nullptr ? 0 : XXH64_digest(State(hash));
}
