#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ledger/bytes.hpp"
#include "ledger/program_error.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/u256.hpp"

namespace ledger {

// Account state of the token program. Optional members are stored as a 4-byte little-endian tag
// (1 present, 0 absent, anything else invalid) followed by the value's full width; an absent
// value's bytes are ignored.

// A mint: 106 bytes.
struct Mint {
  static constexpr std::size_t kLen = 106;
  // The account-type byte of an extended mint.
  static constexpr std::uint8_t kAccountType = 1;

  std::optional<Pubkey> mint_authority;
  U256 supply;
  std::uint8_t decimals = 0;
  bool is_initialized = false;
  std::optional<Pubkey> freeze_authority;

  // Reads the base layout; InvalidAccountData for a bad optional tag or an is_initialized byte
  // above 1. Does not require the mint to be initialized.
  static std::expected<Mint, ProgramError> unpack_from_slice(std::span<const std::uint8_t, kLen> data);

  bool initialized() const noexcept { return is_initialized; }
  bool operator==(const Mint&) const = default;
};

enum class AccountState : std::uint8_t { Uninitialized = 0, Initialized = 1, Frozen = 2 };

// A token account: 213 bytes.
struct Account {
  static constexpr std::size_t kLen = 213;
  // The account-type byte of an extended token account.
  static constexpr std::uint8_t kAccountType = 2;

  Pubkey mint;
  Pubkey owner;
  U256 amount;
  std::optional<Pubkey> delegate;
  AccountState state = AccountState::Uninitialized;
  // The native reserve: the one amount that is 64 bits wide.
  std::optional<std::uint64_t> is_native;
  U256 delegated_amount;
  std::optional<Pubkey> close_authority;

  // Reads the base layout; InvalidAccountData for a bad optional tag or a state byte above 2.
  // Does not require the account to be initialized.
  static std::expected<Account, ProgramError> unpack_from_slice(std::span<const std::uint8_t, kLen> data);

  bool initialized() const noexcept { return state != AccountState::Uninitialized; }
  bool operator==(const Account&) const = default;
};

// An account of the token program read with the extension area that may follow its base layout.
// The extended form is laid out around the token-account size for both kinds: the base, zero
// padding up to byte 212 (mints only), the account-type byte at 213, the extension entries from 214.
template <class State>
struct StateWithExtensions {
  State base;
  // Bytes 214 to the end, not walked here; empty for an account with only its base layout.
  // Borrows the input.
  Bytes extension_data;

  // InvalidAccountData for a length that is no valid layout (355 bytes never is), a bad base or a
  // bad type byte or padding; UninitializedAccount for a base that is not initialized.
  static std::expected<StateWithExtensions, ProgramError> unpack(Bytes data);
};

extern template struct StateWithExtensions<Mint>;
extern template struct StateWithExtensions<Account>;

}  // namespace ledger
