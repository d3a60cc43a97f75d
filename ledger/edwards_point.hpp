#pragma once

#include <cstdint>
#include <span>

namespace ledger {

// Whether 32 bytes, read as a compressed Edwards25519 point in the Ed25519 public-key encoding (the
// low 255 bits little-endian are y, the top bit the sign of x), decompress to a point of the curve:
// whether (y^2 - 1) / (d*y^2 + 1) has a square root modulo 2^255 - 19. Every such point counts,
// including those outside the prime-order subgroup; that is the test that keeps program-derived
// addresses off the curve, and subgroup checks (as in libsodium's point validation) would accept
// on-curve candidates as addresses.
bool is_on_curve(std::span<const std::uint8_t, 32> compressed) noexcept;

}  // namespace ledger
