// The additions in the tail of an entry's path field.
#include "archive_extras.h"

#include <cstring>

namespace vornu {

namespace {

// The header's path checksum stops at the path's first zero, so the additions behind it need this
// check of their own; it covers just the bytes ahead of the check field.
constexpr size_t kCheckedBytes = offsetof(EntryExtras, check);

uint32_t CheckOf(const EntryExtras& extras) {
  return crc32(&extras, static_cast<uint32_t>(kCheckedBytes));
}

}  // namespace

// Groups the search did not know stay zero with their flag clear, which InfoOf later takes as
// nothing to apply.
EntryExtras ExtrasOf(const SysFileInfo& info) {
  EntryExtras extras{};
  if ((info.known & KELPRA_INFO_POSIX) != 0) {
    extras.flags |= kExtraMode;
    extras.mode = info.mode;
    extras.owner = info.owner;
    extras.group = info.group;
  }
  if ((info.known & KELPRA_INFO_TIME) != 0) {
    extras.flags |= kExtraTime;
    extras.write_seconds = info.write_seconds;
    extras.write_nanoseconds = info.write_nanoseconds;
  }
  return extras;
}

bool PutExtras(BackFileHeader& header, const EntryExtras& extras) {
  // A path without a terminator measures as the whole field and is refused here too.
  if (strnlen(header.path, sizeof(header.path)) > kMaxPathWithExtras) return false;
  EntryExtras stamped = extras;
  std::memcpy(stamped.tag, kExtrasTag, sizeof(stamped.tag));
  stamped.reserved = 0;
  // Taken after tag and reserved are set, because ReadExtras recomputes it from the stored bytes.
  stamped.check = CheckOf(stamped);
  std::memcpy(header.path + kExtrasOffset, &stamped, sizeof(stamped));
  return true;
}

std::optional<EntryExtras> ReadExtras(const BackFileHeader& header) {
  if (strnlen(header.path, sizeof(header.path)) > kMaxPathWithExtras) return std::nullopt;
  EntryExtras extras;
  std::memcpy(&extras, header.path + kExtrasOffset, sizeof(extras));
  if (std::memcmp(extras.tag, kExtrasTag, sizeof(extras.tag)) != 0 ||
      extras.check != CheckOf(extras)) {
    return std::nullopt;
  }
  return extras;
}

SysFileInfo InfoOf(const EntryExtras& extras) {
  SysFileInfo info{};
  if ((extras.flags & kExtraMode) != 0) {
    info.known |= KELPRA_INFO_POSIX;
    info.mode = extras.mode;
    info.owner = extras.owner;
    info.group = extras.group;
  }
  // A matching check does not prove the range: 1000000000 nanoseconds drops the whole time, while
  // mode and owners still apply.
  if ((extras.flags & kExtraTime) != 0 && extras.write_nanoseconds <= 999999999u) {
    info.known |= KELPRA_INFO_TIME;
    info.write_seconds = extras.write_seconds;
    info.write_nanoseconds = extras.write_nanoseconds;
  }
  return info;
}

}  // namespace vornu
