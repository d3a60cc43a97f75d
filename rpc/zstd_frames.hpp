#pragma once

// Decompression of account data sent as "base64+zstd": one or more zstd frames back to back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rpc {

// The largest account data the ledger holds (10 MiB). Decompressed output beyond it is refused, so
// that a small hostile answer cannot make the service allocate without bound.
inline constexpr std::size_t kMaxDecompressedAccountData = 10 * 1024 * 1024;

// The concatenated output of every frame in `input`, or nothing when the input is empty, stops
// inside a frame, holds a corrupt frame or trailing bytes that are no complete frame, or when the
// output would exceed `max_size` bytes (frames that declare more are refused before decoding).
// Default decoder parameters, no dictionary; the decoder of the calling thread is reset and reused.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decompress_zstd_frames(
    std::span<const std::uint8_t> input, std::size_t max_size = kMaxDecompressedAccountData);

}  // namespace rpc
