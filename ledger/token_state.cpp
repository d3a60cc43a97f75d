/*
 * Turns raw account bytes into mints and token accounts, with or without an extension area.
 * StateWithExtensions::unpack checks the length, passes the fixed-size base to the state's own
 * unpack_from_slice, and looks at the bytes after it only once the base has proved valid and
 * initialized. The base is read by a cursor that makes no bounds checks: the fixed-extent span
 * guarantees the length, and the fields must be read in layout order.
 */
#include "ledger/token_state.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ledger {
namespace {

// The length of the token program's multisignature account, which is never read as a mint or a
// token account.
constexpr std::size_t kMultisigLen = 355;

std::unexpected<ProgramError> invalid_account_data() {
  return std::unexpected(ProgramError(ProgramError::Kind::InvalidAccountData));
}

// Reads fields in order from a slice whose length the caller has checked.
class FieldReader {
 public:
  explicit FieldReader(const std::uint8_t* p) noexcept : p_(p) {}

  Pubkey key() noexcept {
    std::array<std::uint8_t, Pubkey::kBytes> bytes;
    std::memcpy(bytes.data(), p_, bytes.size());
    p_ += bytes.size();
    return Pubkey(bytes);
  }
  U256 amount() noexcept {
    const U256 v = U256::from_le_bytes(std::span<const std::uint8_t, U256::kBytes>(p_, U256::kBytes));
    p_ += U256::kBytes;
    return v;
  }
  std::uint8_t byte() noexcept { return *p_++; }
  std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    // Runs from the top byte p_[7] down to p_[0], so the result does not depend on the host's byte
    // order: 01 02 and six zero bytes give 0x0201, or 513.
    for (int i = 7; i >= 0; --i) v = v << 8 | p_[i];
    p_ += 8;
    return v;
  }
  // The 4-byte tag of an optional value: true present, false absent, nothing when invalid.
  std::optional<bool> tag() noexcept {
    const std::uint8_t t[4] = {p_[0], p_[1], p_[2], p_[3]};
    p_ += 4;
    // All four bytes count: 01 00 00 00 is present, but 00 01 00 00 is invalid although its first
    // byte is 0.
    if (t[1] != 0 || t[2] != 0 || t[3] != 0 || t[0] > 1) return std::nullopt;
    return t[0] == 1;
  }
  // An optional key or u64: nothing for an invalid tag; an absent value's bytes are skipped.
  std::optional<std::optional<Pubkey>> optional_key() noexcept {
    // The outer optional says whether the tag was valid, the inner one whether a value is there,
    // so callers must test the outer one before they store the inner.
    const auto present = tag();
    if (!present) return std::nullopt;
    if (!*present) {
      // An absent key still takes up its full width; without this step each later field would be
      // read 32 bytes too early.
      p_ += Pubkey::kBytes;
      return std::optional<Pubkey>{};
    }
    return std::optional<Pubkey>{key()};
  }
  std::optional<std::optional<std::uint64_t>> optional_u64() noexcept {
    const auto present = tag();
    if (!present) return std::nullopt;
    if (!*present) {
      p_ += 8;
      return std::optional<std::uint64_t>{};
    }
    return std::optional<std::uint64_t>{u64()};
  }

 private:
  const std::uint8_t* p_;
};

}  // namespace

std::expected<Mint, ProgramError> Mint::unpack_from_slice(std::span<const std::uint8_t, kLen> data) {
  FieldReader r(data.data());
  Mint mint;
  const auto mint_authority = r.optional_key();
  if (!mint_authority) return invalid_account_data();
  mint.mint_authority = *mint_authority;
  mint.supply = r.amount();
  mint.decimals = r.byte();
  const std::uint8_t initialized = r.byte();
  if (initialized > 1) return invalid_account_data();
  mint.is_initialized = initialized == 1;
  const auto freeze_authority = r.optional_key();
  if (!freeze_authority) return invalid_account_data();
  mint.freeze_authority = *freeze_authority;
  return mint;
}

std::expected<Account, ProgramError> Account::unpack_from_slice(std::span<const std::uint8_t, kLen> data) {
  FieldReader r(data.data());
  Account account;
  account.mint = r.key();
  account.owner = r.key();
  account.amount = r.amount();
  const auto delegate = r.optional_key();
  if (!delegate) return invalid_account_data();
  account.delegate = *delegate;
  const std::uint8_t state = r.byte();
  // The range test must precede the cast, so that the state is one of the three enumerators.
  if (state > 2) return invalid_account_data();
  account.state = static_cast<AccountState>(state);
  const auto is_native = r.optional_u64();
  if (!is_native) return invalid_account_data();
  account.is_native = *is_native;
  account.delegated_amount = r.amount();
  const auto close_authority = r.optional_key();
  if (!close_authority) return invalid_account_data();
  account.close_authority = *close_authority;
  return account;
}

template <class State>
std::expected<StateWithExtensions<State>, ProgramError> StateWithExtensions<State>::unpack(Bytes data) {
  constexpr std::size_t base_len = State::kLen;
  constexpr std::size_t type_offset = Account::kLen;
  const std::size_t n = data.size();
  // The multisignature length needs its own test because 355 bytes would also be long enough for
  // an extended mint or token account.
  if (n == kMultisigLen || n < base_len) return invalid_account_data();

  auto base = State::unpack_from_slice(data.template first<base_len>());
  if (!base) return std::unexpected(std::move(base.error()));
  // Comes before the padding and type checks, so 300 zero bytes read as a token account give
  // UninitializedAccount, not InvalidAccountData.
  if (!base->initialized()) return std::unexpected(ProgramError(ProgramError::Kind::UninitializedAccount));
  if (n == base_len) return StateWithExtensions{std::move(*base), Bytes{}};

  // Past the base: the padding (mints only), the type byte and at least one extension byte.
  if (n < type_offset + 2) return invalid_account_data();
  // For a mint these are the 107 bytes from 106 to 212. For a token account both offsets are 213,
  // so the span is empty and the check passes.
  const Bytes padding = data.subspan(base_len, type_offset - base_len);
  if (!std::ranges::all_of(padding, [](std::uint8_t b) { return b == 0; }))
    return invalid_account_data();
  if (data[type_offset] != State::kAccountType) return invalid_account_data();
  return StateWithExtensions{std::move(*base), data.subspan(type_offset + 1)};
}

// The header declares both instantiations extern and unpack is defined here, so a further state
// type needs a line in both places.
template struct StateWithExtensions<Mint>;
template struct StateWithExtensions<Account>;

}  // namespace ledger
