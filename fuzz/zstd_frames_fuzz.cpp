// zstd frames of account data: the output never exceeds its cap, a declared size beyond the cap
// allocates nothing for it, and the reused decoder keeps nothing from one input to the next.

#include "fuzz/fuzz_support.hpp"
#include "rpc/zstd_frames.hpp"

#include <zstd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose a cap of up to 64 KiB; the rest is the input.
  const std::size_t cap = (std::size_t{data[0]} << 8 | data[1]) + 1;
  const std::span<const std::uint8_t> input(data + 2, size - 2);

  testing::HeapPeak peak;
  const auto first = rpc::decompress_zstd_frames(input, cap);
  if (first) FUZZ_CHECK(first->size() <= cap);
  // The output, and the window a frame may declare (16 MiB at most).
  FUZZ_CHECK_HEAP(peak, 0, 0, 2 * cap + (17U << 20));

  // Whatever the decoder of this thread saw in between, the same input gives the same answer.
  static const std::uint8_t junk[] = {0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x58, 0x45, 0x00, 0x00};
  (void)rpc::decompress_zstd_frames(junk, cap);
  FUZZ_CHECK(rpc::decompress_zstd_frames(input, cap) == first);

  // A single frame decodes as zstd's one-shot decoder has it.
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  if (first && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      ZSTD_findFrameCompressedSize(input.data(), input.size()) == input.size()) {
    std::vector<std::uint8_t> reference(static_cast<std::size_t>(declared));
    const std::size_t n = ZSTD_decompress(reference.data(), reference.size(), input.data(), input.size());
    FUZZ_CHECK(!ZSTD_isError(n) && n == first->size());
    reference.resize(n);
    FUZZ_CHECK(reference == *first);
  }
  return 0;
}
