#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ledger/compact_u16.hpp"
#include "ledger/hash.hpp"
#include "ledger/message.hpp"
#include "ledger/signer.hpp"
#include "ledger/signer_error.hpp"
#include "ledger/transaction_error.hpp"
#include "ledger/typed_signature.hpp"

namespace ledger {

// Typed signatures and a legacy message. Slot i holds the signature of account key i; there is
// one slot per required signature, and a slot with the default typed signature is not signed yet.
struct Transaction {
  std::vector<TypedSignature> signatures;
  Message message;

  // `num_required_signatures` unsigned slots and the message.
  static Transaction new_unsigned(Message message);

  // The bytes the signers sign.
  std::vector<std::uint8_t> message_data() const { return message.serialize(); }

  // For each key, its position among the first `num_required_signatures` account keys, or nothing;
  // InvalidAccountIndex when the message has fewer keys than that.
  std::expected<std::vector<std::optional<std::size_t>>, TransactionError> get_signing_keypair_positions(
      std::span<const Pubkey> pubkeys) const;

  // No slot holds the default typed signature.
  bool is_signed() const noexcept;

  // Signs in place with `signers` over the message with `recent_blockhash`. A new blockhash
  // replaces the message's and clears every slot first; the same blockhash keeps the signatures
  // already made, so signing can be split across calls. Errors in this order: the position error,
  // KeypairPubkeyMismatch (nothing changed), a signer's own error, NotEnoughSigners (the signatures
  // made stay in their slots).
  std::expected<void, SignerError> try_sign(const Signers& signers, const Hash& recent_blockhash);

  // The wire bytes: signature count, each typed signature with its length, then the message.
  std::expected<std::vector<std::uint8_t>, EncodeError> serialize() const;

  // The first typed signature, which identifies the transaction (the default one when there is no
  // slot).
  const TypedSignature& get_typed_signature() const noexcept;
  // Its identifying signature.
  Signature get_signature() const noexcept { return get_typed_signature().get_signature(); }

  bool operator==(const Transaction&) const = default;
};

}  // namespace ledger
