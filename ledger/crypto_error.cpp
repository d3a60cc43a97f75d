/*
 * Finds an error's name by using the enumerator's value as an index, so the table must keep the
 * declaration order of Kind.
 */
#include "ledger/crypto_error.hpp"

#include <array>

namespace ledger {
namespace {

constexpr std::array<std::string_view, CryptoError::kind_count> kNames = {
    "InvalidSecretKey",     "InvalidPubkey",        "InvalidMessage",         "InvalidSignature",
    "InvalidRecoveryID",    "InvalidSignatureType", "InvalidSignatureLength",
};

}  // namespace

std::string_view CryptoError::name() const noexcept { return kNames[static_cast<std::size_t>(kind_)]; }

}  // namespace ledger
