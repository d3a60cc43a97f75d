#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ledger/compact_u16.hpp"
#include "ledger/debug_form.hpp"
#include "ledger/hash.hpp"
#include "ledger/instruction.hpp"
#include "ledger/pubkey.hpp"

namespace ledger {

// The three counts that tell which keys sign and which may be written: the first
// `num_required_signatures` keys sign, the last `num_readonly_signed_accounts` of those are
// read-only, and so are the last `num_readonly_unsigned_accounts` keys of the whole list.
struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed_accounts = 0;
  std::uint8_t num_readonly_unsigned_accounts = 0;

  bool operator==(const MessageHeader&) const = default;
};

// The same counts in 16 bits, as compilation produces them.
struct MessageHeaderLarge {
  std::uint16_t num_signed_accounts = 0;
  std::uint16_t num_readonly_signed_accounts = 0;
  std::uint16_t num_readonly_unsigned_accounts = 0;

  bool operator==(const MessageHeaderLarge&) const = default;
};

// An instruction as positions into the message's key list.
struct CompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;  // one position per account entry, repeats kept
  std::vector<std::uint8_t> data;

  bool operator==(const CompiledInstruction&) const = default;
};

// Why keys cannot be ordered into a message. Debug: the variant name, and for
// UnknownInstructionKey the key in parentheses. A legacy message only meets AccountIndexOverflow.
class CompileError {
 public:
  enum class Kind : std::uint8_t { AccountIndexOverflow, AddressTableLookupIndexOverflow, UnknownInstructionKey };
  using enum Kind;

  constexpr CompileError(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static CompileError unknown_instruction_key(const Pubkey& key) noexcept;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The key of UnknownInstructionKey.
  [[nodiscard]] const Pubkey& key() const noexcept { return key_; }

  [[nodiscard]] std::string debug() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  Kind kind_;
  Pubkey key_;
};

// The keys of a set of instructions with their merged signer and writable flags, and the payer.
class CompiledKeys {
 public:
  struct Entry {
    Pubkey key;
    bool is_signer = false;
    bool is_writable = false;
  };

  // Every program id and account key once; a key is a signer (writable) when any of its entries
  // is. The payer, if given, is a writable signer whatever the instructions say.
  static CompiledKeys compile(std::span<const Instruction> instructions, const std::optional<Pubkey>& payer);

  // The header counts and the key list: the payer first, then writable signers, read-only signers,
  // writable non-signers and read-only non-signers, each group in ascending key order.
  std::expected<std::pair<MessageHeaderLarge, std::vector<Pubkey>>, CompileError> try_into_message_components_large() &&;

  const std::optional<Pubkey>& payer() const noexcept { return payer_; }
  // The keys in ascending order, each once (the payer included).
  std::span<const Entry> entries() const noexcept { return entries_; }

 private:
  std::optional<Pubkey> payer_;
  std::vector<Entry> entries_;
};

// `instruction` as positions into `account_keys`; a key that is not in the list is a broken caller
// contract and stops the process.
CompiledInstruction compile_instruction(const Instruction& instruction, std::span<const Pubkey> account_keys);

// The legacy message: what the signers sign.
struct Message {
  MessageHeader header;
  std::vector<Pubkey> account_keys;  // no repeats
  Hash recent_blockhash;
  std::vector<CompiledInstruction> instructions;

  // Compiles `instructions` with the optional fee payer. More than 255 keys of one kind (or
  // another compile error) is a broken caller contract: it stops the process with "overflow when
  // compiling message keys".
  static Message new_with_blockhash(std::span<const Instruction> instructions, const std::optional<Pubkey>& payer,
                                    const Hash& blockhash);

  // The wire bytes; a message with a count or length above 65535 is a broken caller contract and
  // stops the process.
  std::vector<std::uint8_t> serialize() const;
  // The same bytes, or the error when something does not fit.
  std::expected<std::vector<std::uint8_t>, EncodeError> try_serialize() const;
  // The size of the wire bytes, or the error when something does not fit.
  std::expected<std::size_t, EncodeError> serialized_size() const noexcept;
  // Writes the wire bytes to `out`, which holds serialized_size() bytes; returns the end.
  std::uint8_t* write_to(std::uint8_t* out) const noexcept;

  bool operator==(const Message&) const = default;
};

}  // namespace ledger

template <>
struct fmt::formatter<ledger::CompileError> : ledger::DebugOnlyFormatter<ledger::CompileError> {};
