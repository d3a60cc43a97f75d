#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ledger/bytes.hpp"
#include "ledger/debug_form.hpp"

namespace ledger {

// Why a text is not a key. Display: "String is the wrong size" / "Invalid Base58 string".
enum class ParsePubkeyError : std::uint8_t { WrongSize, Invalid };

// Why create_program_address gives no address: too many seeds or a seed too long, or the derived
// bytes are a point of the curve.
enum class AddressDerivationError : std::uint8_t { MaxSeedLengthExceeded, InvalidSeeds };

class Pubkey;
// The address and its bump seed.
using ProgramAddress = std::pair<Pubkey, std::uint8_t>;

// A 32-byte ledger address. Ordered by its bytes compared as unsigned values, the order in which
// messages list keys. The all-zero key is the system program's id. Text form: base58.
class Pubkey {
 public:
  static constexpr std::size_t kBytes = 32;
  static constexpr std::size_t kMaxBase58Length = 44;
  static constexpr std::size_t kMaxSeeds = 16;
  static constexpr std::size_t kMaxSeedLength = 32;

  constexpr Pubkey() noexcept = default;
  constexpr explicit Pubkey(const std::array<std::uint8_t, kBytes>& bytes) noexcept : bytes_(bytes) {}

  static std::expected<Pubkey, ParsePubkeyError> from_str(std::string_view text) noexcept;

  constexpr const std::array<std::uint8_t, kBytes>& to_bytes() const noexcept { return bytes_; }
  constexpr std::span<const std::uint8_t, kBytes> bytes() const noexcept { return bytes_; }

  // The base58 text.
  std::string to_string() const;
  // Writes the base58 text into `out` (kMaxBase58Length characters) and returns its length.
  std::size_t write_as_base58(char* out) const noexcept;

  constexpr bool operator==(const Pubkey&) const noexcept = default;
  constexpr auto operator<=>(const Pubkey&) const noexcept = default;

  // SHA-256 of the seeds, the program id and "ProgramDerivedAddress"; InvalidSeeds when that is a
  // curve point. At most 16 seeds of at most 32 bytes each; empty seeds are allowed.
  static std::expected<Pubkey, AddressDerivationError> create_program_address(std::span<const Bytes> seeds,
                                                                               const Pubkey& program_id) noexcept;
  static std::expected<Pubkey, AddressDerivationError> create_program_address(std::initializer_list<Bytes> seeds,
                                                                               const Pubkey& program_id) noexcept {
    return create_program_address(std::span<const Bytes>(seeds.begin(), seeds.size()), program_id);
  }

  // The first address found with the bump seeds 255 down to 1 appended to `seeds`, or nothing (also
  // at once when the seeds are over the limits: 15 seeds leave room for the bump).
  static std::optional<ProgramAddress> try_find_program_address(std::span<const Bytes> seeds,
                                                                const Pubkey& program_id) noexcept;
  static std::optional<ProgramAddress> try_find_program_address(std::initializer_list<Bytes> seeds,
                                                                const Pubkey& program_id) noexcept {
    return try_find_program_address(std::span<const Bytes>(seeds.begin(), seeds.size()), program_id);
  }

  // As try_find_program_address; the caller guarantees seeds within the limits, and no address
  // stops the process with "Unable to find a viable program address bump seed".
  static ProgramAddress find_program_address(std::span<const Bytes> seeds, const Pubkey& program_id) noexcept;
  static ProgramAddress find_program_address(std::initializer_list<Bytes> seeds, const Pubkey& program_id) noexcept {
    return find_program_address(std::span<const Bytes>(seeds.begin(), seeds.size()), program_id);
  }

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
};

std::string_view display_text(ParsePubkeyError e) noexcept;
std::string_view debug_text(ParsePubkeyError e) noexcept;
std::string_view debug_text(AddressDerivationError e) noexcept;

}  // namespace ledger

template <>
struct std::hash<ledger::Pubkey> {
  std::size_t operator()(const ledger::Pubkey& k) const noexcept {
    std::size_t v;
    std::memcpy(&v, k.to_bytes().data(), sizeof v);
    return v;
  }
};

// Display and debug both print the base58 text.
template <>
struct fmt::formatter<ledger::Pubkey> : ledger::DisplayDebugFormatter<ledger::Pubkey> {
  auto format(const ledger::Pubkey& k, format_context& ctx) const {
    char text[ledger::Pubkey::kMaxBase58Length];
    const std::size_t n = k.write_as_base58(text);
    return std::copy(text, text + n, ctx.out());
  }
};

template <>
struct fmt::formatter<ledger::ParsePubkeyError> : ledger::DisplayDebugFormatter<ledger::ParsePubkeyError> {
  auto format(ledger::ParsePubkeyError e, format_context& ctx) const {
    const std::string_view text = debug_form ? ledger::debug_text(e) : ledger::display_text(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<ledger::AddressDerivationError> : ledger::DisplayDebugFormatter<ledger::AddressDerivationError> {
  auto format(ledger::AddressDerivationError e, format_context& ctx) const {
    const std::string_view text = ledger::debug_text(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
