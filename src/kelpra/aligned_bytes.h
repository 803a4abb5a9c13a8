// Byte buffers that start on a cache line (C++ only; for the platform
// layer and the layers above it).
#ifndef VORNU_KELPRA_ALIGNED_BYTES_H_
#define VORNU_KELPRA_ALIGNED_BYTES_H_

#include <cstddef>
#include <memory>
#include <new>

namespace kelpra {

// The kernel copies to and from a buffer that does not start on a cache
// line markedly slower on some machines (1.6 x for 256 KiB pieces on
// tmpfs, measured), so every buffer that data passes through starts on one.
inline constexpr std::align_val_t kBufferAlignment{64};

struct AlignedDelete {
  void operator()(char* data) const { ::operator delete[](data, kBufferAlignment); }
};
using AlignedBytes = std::unique_ptr<char[], AlignedDelete>;

// size bytes, not zeroed, starting on a cache line; null when memory is
// short. The caller owns them.
inline AlignedBytes NewAlignedBytes(size_t size) {
  return AlignedBytes(static_cast<char*>(::operator new[](size, kBufferAlignment, std::nothrow)));
}

}  // namespace kelpra

#endif  // VORNU_KELPRA_ALIGNED_BYTES_H_
