/*
 * Keeps an ordered list of borrowed signers and gathers their public keys and signatures in that
 * order, so entry i of either result belongs to signer i.
 */
#include "ledger/signer.hpp"

namespace ledger {

Signers::Signers(std::initializer_list<std::reference_wrapper<const Signer>> signers) {
  signers_.reserve(signers.size());
  for (const Signer& s : signers) signers_.push_back(&s);
}

Signers::Signers(std::span<const Signer* const> signers) : signers_(signers.begin(), signers.end()) {}

std::vector<Pubkey> Signers::pubkeys() const {
  std::vector<Pubkey> keys;
  keys.reserve(signers_.size());
  for (const Signer* s : signers_) keys.push_back(s->pubkey());
  return keys;
}

std::expected<std::vector<TypedSignature>, SignerError> Signers::try_sign_message(Bytes message) const {
  std::vector<TypedSignature> signatures;
  signatures.reserve(signers_.size());
  for (const Signer* s : signers_) {
    auto signature = s->try_sign_message(message);
    // The first failure drops the signatures gathered so far, and the signers after it are not
    // asked.
    if (!signature) return std::unexpected(std::move(signature.error()));
    signatures.push_back(*signature);
  }
  return signatures;
}

}  // namespace ledger
