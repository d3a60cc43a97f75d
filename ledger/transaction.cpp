/*
 * Creates, signs and serializes transactions whose signature slots run parallel to the first
 * account keys of the message. Signing first maps each signer's key to a slot, then settles the
 * blockhash, and only then has the message bytes signed and the results stored. Slots still
 * holding the default signature mark what is left to sign, which lets several calls share the
 * work.
 */
#include "ledger/transaction.hpp"

#include <algorithm>
#include <cstring>

namespace ledger {

Transaction Transaction::new_unsigned(Message message) {
  Transaction tx;
  tx.signatures.resize(message.header.num_required_signatures);
  tx.message = std::move(message);
  return tx;
}

std::expected<std::vector<std::optional<std::size_t>>, TransactionError> Transaction::get_signing_keypair_positions(
    std::span<const Pubkey> pubkeys) const {
  const std::size_t required = message.header.num_required_signatures;
  // Without this test, first(required) would reach past the end of the account keys.
  if (message.account_keys.size() < required) return std::unexpected(TransactionError(TransactionError::InvalidAccountIndex));
  const auto signed_keys = std::span<const Pubkey>(message.account_keys).first(required);
  std::vector<std::optional<std::size_t>> positions;
  positions.reserve(pubkeys.size());
  for (const auto& key : pubkeys) {
    // With two required signatures and account keys A, B, C, a query for B and C gives 1 and
    // nothing: C is in the message but does not sign.
    const auto it = std::find(signed_keys.begin(), signed_keys.end(), key);
    positions.push_back(it == signed_keys.end() ? std::nullopt
                                                : std::optional<std::size_t>(static_cast<std::size_t>(it - signed_keys.begin())));
  }
  return positions;
}

bool Transaction::is_signed() const noexcept {
  static const TypedSignature unsigned_slot;
  // With no slots at all this is true.
  return std::none_of(signatures.begin(), signatures.end(), [](const TypedSignature& s) { return s == unsigned_slot; });
}

std::expected<void, SignerError> Transaction::try_sign(const Signers& signers, const Hash& recent_blockhash) {
  const auto keys = signers.pubkeys();
  auto positions = get_signing_keypair_positions(keys);
  if (!positions) return std::unexpected(SignerError::transaction_error(std::move(positions.error())));
  if (std::any_of(positions->begin(), positions->end(), [](const auto& p) { return !p.has_value(); }))
    return std::unexpected(SignerError(SignerError::KeypairPubkeyMismatch));

  if (recent_blockhash != message.recent_blockhash) {
    message.recent_blockhash = recent_blockhash;
    std::fill(signatures.begin(), signatures.end(), TypedSignature());
  }
  // The message bytes are taken after the blockhash is replaced, so that the signers sign the new
  // one.
  auto made = signers.try_sign_message(message_data());
  if (!made) return std::unexpected(std::move(made.error()));
  // Signature i goes to the slot of key i, so the signers must return keys and signatures in the
  // same order.
  for (std::size_t i = 0; i < made->size(); ++i) {
    // Positions are below num_required_signatures; slots beyond a hand-built list are added.
    const std::size_t slot = *(*positions)[i];
    if (slot >= signatures.size()) signatures.resize(slot + 1);
    signatures[slot] = (*made)[i];
  }
  // Looks at all slots, not just those filled now: the first of two signers gets NotEnoughSigners,
  // and a later call by the second with the same blockhash succeeds.
  if (!is_signed()) return std::unexpected(SignerError(SignerError::NotEnoughSigners));
  return {};
}

std::expected<std::vector<std::uint8_t>, EncodeError> Transaction::serialize() const {
  if (signatures.size() > kMaxCompactU16) return std::unexpected(EncodeError{});
  std::size_t size = compact_u16_size(signatures.size());
  for (const auto& s : signatures) {
    if (s.size() > kMaxCompactU16) return std::unexpected(EncodeError{});
    size += compact_u16_size(s.size()) + s.size();
  }
  const auto message_size = message.serialized_size();
  if (!message_size) return std::unexpected(message_size.error());
  size += *message_size;

  // The buffer is never grown while writing, so the sizes added up above must match the writes
  // below term by term.
  std::vector<std::uint8_t> bytes(size);
  std::uint8_t* out = bytes.data();
  out += write_compact_u16(signatures.size(), out);
  for (const auto& s : signatures) {
    out += write_compact_u16(s.size(), out);
    const auto b = s.bytes();
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    out += b.size();
  }
  message.write_to(out);
  return bytes;
}

const TypedSignature& Transaction::get_typed_signature() const noexcept {
  static const TypedSignature unsigned_slot;
  return signatures.empty() ? unsigned_slot : signatures.front();
}

}  // namespace ledger
