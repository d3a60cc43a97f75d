#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "ledger/bytes.hpp"
#include "ledger/pubkey.hpp"
#include "ledger/signer_error.hpp"
#include "ledger/typed_signature.hpp"

namespace ledger {

// One party that signs message bytes.
class Signer {
 public:
  virtual ~Signer() = default;

  virtual Pubkey pubkey() const = 0;
  virtual std::expected<TypedSignature, SignerError> try_sign_message(Bytes message) const = 0;
};

// An ordered list of signers, borrowed: the signers must outlive the list.
class Signers {
 public:
  Signers(std::initializer_list<std::reference_wrapper<const Signer>> signers);
  explicit Signers(std::span<const Signer* const> signers);

  std::size_t size() const noexcept { return signers_.size(); }

  // Their public keys in list order.
  std::vector<Pubkey> pubkeys() const;
  // One typed signature per signer in list order, or the first signer's error (and no signature).
  std::expected<std::vector<TypedSignature>, SignerError> try_sign_message(Bytes message) const;

 private:
  std::vector<const Signer*> signers_;
};

}  // namespace ledger
