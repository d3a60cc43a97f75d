#include "rpc/zstd_frames.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace rpc {
namespace {

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// The first frame's declared size, when it declares one within the cap: a good first reservation.
std::size_t first_reservation(std::span<const std::uint8_t> input, std::size_t max_size) {
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) return 0;
  return static_cast<std::size_t>(std::min<unsigned long long>(declared, max_size));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_zstd_frames(std::span<const std::uint8_t> input,
                                                                std::size_t max_size) {
  if (input.empty()) return std::nullopt;
  const std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  if (!context) return std::nullopt;

  const std::size_t step = ZSTD_DStreamOutSize();
  std::vector<std::uint8_t> out;
  out.reserve(first_reservation(input, max_size));
  std::size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    // Room for one more step, never more than one byte beyond the cap (which then fails).
    const std::size_t room = std::min(step, max_size + 1 - produced);
    out.resize(produced + room);
    ZSTD_outBuffer chunk{out.data() + produced, room, 0};
    const std::size_t hint = ZSTD_decompressStream(context.get(), &chunk, &in);
    if (ZSTD_isError(hint)) return std::nullopt;
    produced += chunk.pos;
    if (produced > max_size) return std::nullopt;
    // 0: a frame has just been completed and flushed; the input may go on with the next one.
    if (hint == 0 && in.pos == in.size) break;
    // The decoder wants more input than there is: the input stops inside a frame.
    if (hint != 0 && in.pos == in.size && chunk.pos < chunk.size) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace rpc
