#include "rpc/zstd_frames.hpp"

#include <zstd.h>

#include <memory>

namespace rpc {
namespace {

constexpr int kMaxWindowLog = 24;
static_assert((std::size_t{1} << kMaxWindowLog) >= kMaxDecompressedAccountData);

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// One decoder per thread, reset before each use: creating one costs more than decoding a small
// account.
ZSTD_DCtx* thread_context() {
  thread_local const std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  return context.get();
}

// Where the decoder writes before the output is appended: the output itself is only ever
// appended to, never sized (and so zero-filled) ahead of the data.
std::span<std::uint8_t> thread_scratch() {
  thread_local const std::size_t size = ZSTD_DStreamOutSize();
  thread_local const std::unique_ptr<std::uint8_t[]> scratch = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  return {scratch.get(), size};
}

struct FrameWalk {
  bool refused = false;                     // a frame of a format that is not read
  std::optional<unsigned long long> total;  // the output all frames declare, when each does
};

// Walks the frames ahead of decoding. Only the current frame format and skippable frames are read:
// the library's legacy decoders allocate as an old frame header asks, whatever the limits set
// for the current format. The declared output counts when every frame declares one; input that is
// not a sequence of whole frames is left to the decoder, which refuses it.
FrameWalk walk_frames(std::span<const std::uint8_t> input) {
  FrameWalk walk;
  unsigned long long total = 0;
  bool declared = true;
  while (!input.empty()) {
    if (input.size() < 4) return walk;
    const std::uint32_t magic = std::uint32_t{input[0]} | std::uint32_t{input[1]} << 8 | std::uint32_t{input[2]} << 16 |
                                std::uint32_t{input[3]} << 24;
    if (magic != ZSTD_MAGICNUMBER && (magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START) {
      walk.refused = true;
      return walk;
    }
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(frame)) return walk;
    const unsigned long long content = ZSTD_getFrameContentSize(input.data(), input.size());
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || total + content < total) {
      declared = false;
    } else {
      total += content;
    }
    input = input.subspan(frame);
  }
  if (declared) walk.total = total;
  return walk;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_zstd_frames(std::span<const std::uint8_t> input,
                                                                std::size_t max_size) {
  if (input.empty()) return std::nullopt;
  ZSTD_DCtx* context = thread_context();
  if (context == nullptr) return std::nullopt;
  ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  // The decoder allocates the window a frame declares; account data never needs more than 16 MiB
  // of it, and the library's default would let a frame of a few bytes claim 128 MiB.
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kMaxWindowLog);

  std::vector<std::uint8_t> out;
  const FrameWalk walk = walk_frames(input);
  if (walk.refused) return std::nullopt;
  // A frame's declared size is binding (the decoder fails a frame that does not match it), so a
  // declaration beyond the cap is refused before anything is decoded.
  if (walk.total) {
    if (*walk.total > max_size) return std::nullopt;
    out.reserve(static_cast<std::size_t>(*walk.total));
  }

  const std::span<std::uint8_t> scratch = thread_scratch();
  std::size_t produced = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    // Never more than one byte beyond the cap (which then fails).
    ZSTD_outBuffer chunk{scratch.data(), std::min(scratch.size(), max_size + 1 - produced), 0};
    const std::size_t hint = ZSTD_decompressStream(context, &chunk, &in);
    if (ZSTD_isError(hint)) return std::nullopt;
    produced += chunk.pos;
    if (produced > max_size) return std::nullopt;
    out.insert(out.end(), scratch.data(), scratch.data() + chunk.pos);
    // 0: a frame has just been completed and flushed; the input may go on with the next one.
    if (hint == 0 && in.pos == in.size) break;
    // The decoder wants more input than there is: the input stops inside a frame.
    if (hint != 0 && in.pos == in.size && chunk.pos < chunk.size) return std::nullopt;
  }
  return out;
}

}  // namespace rpc
