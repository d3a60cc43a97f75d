/*
 * Turns token instructions into bytes and builds the checked transfer as a full instruction with
 * its accounts. The tag of a TokenInstruction picks a payload shape from a table filled at compile
 * time, and pack writes the tag followed by just the fields of that shape. Fields outside the
 * shape are ignored, so the tag must agree with the fields that were set.
 */
#include "ledger/token_instruction.hpp"

#include <array>

#include <fmt/format.h>

#include "ledger/fatal.hpp"
#include "ledger/program_ids.hpp"

namespace ledger {
namespace {

enum class Payload : std::uint8_t {
  // Must stay first: the table below starts out zeroed, and zero has to mean no payload.
  Nothing,
  DecimalsKeyOptionalKey,
  Byte,
  Amount,
  ByteOptionalKey,
  AmountDecimals,
  Key,
  Values,
  Text,
  OptionalKey,
};

// A tag missing from these lists packs as its single tag byte and its fields are dropped without
// an error, so a new tag with data needs an entry here. The table is built at compile time, so an
// index beyond kMaxTag stops the build.
constexpr std::array<Payload, TokenInstruction::kMaxTag + 1> kPayloads = [] {
  std::array<Payload, TokenInstruction::kMaxTag + 1> p{};  // Nothing unless listed
  for (int t : {0, 20}) p[t] = Payload::DecimalsKeyOptionalKey;
  for (int t : {2, 19}) p[t] = Payload::Byte;
  for (int t : {3, 4, 7, 8, 23}) p[t] = Payload::Amount;
  p[6] = Payload::ByteOptionalKey;
  for (int t : {12, 13, 14, 15}) p[t] = Payload::AmountDecimals;
  for (int t : {16, 18, 35}) p[t] = Payload::Key;
  for (int t : {21, 29}) p[t] = Payload::Values;
  p[24] = Payload::Text;
  p[25] = Payload::OptionalKey;
  return p;
}();

void put_key(std::vector<std::uint8_t>& out, const Pubkey& key) {
  out.insert(out.end(), key.bytes().begin(), key.bytes().end());
}

// Uses a one-byte flag, unlike the four-byte tag in stored account state. An absent key takes 1
// byte with no padding, a present one 33.
void put_optional_key(std::vector<std::uint8_t>& out, const std::optional<Pubkey>& key) {
  out.push_back(key ? 1 : 0);
  if (key) put_key(out, *key);
}

// Always 32 bytes, lowest first: 1000 becomes 0xE8, 0x03 and thirty zeros.
void put_amount(std::vector<std::uint8_t>& out, const U256& amount) {
  const auto bytes = amount.to_le_bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

TokenInstruction TokenInstruction::transfer_checked(const U256& amount, std::uint8_t decimals) {
  TokenInstruction ix;
  ix.tag = kTransferChecked;
  ix.amount = amount;
  ix.decimals = decimals;
  return ix;
}

std::vector<std::uint8_t> TokenInstruction::pack() const {
  // Must come before the lookup, because the table has no entry beyond kMaxTag.
  if (tag > kMaxTag) fatal(fmt::format("token instruction tag {} is not a token program instruction", tag));
  std::vector<std::uint8_t> out;
  out.push_back(tag);
  switch (kPayloads[tag]) {
    case Payload::Nothing:
      break;
    case Payload::DecimalsKeyOptionalKey:
      out.push_back(decimals);
      put_key(out, key);
      put_optional_key(out, optional_key);
      break;
    case Payload::Byte:
      out.push_back(byte);
      break;
    case Payload::Amount:
      put_amount(out, amount);
      break;
    case Payload::ByteOptionalKey:
      out.push_back(byte);
      put_optional_key(out, optional_key);
      break;
    case Payload::AmountDecimals:
      // 1 tag byte + 32 amount bytes + 1 decimals byte.
      out.reserve(34);
      put_amount(out, amount);
      out.push_back(decimals);
      break;
    case Payload::Key:
      put_key(out, key);
      break;
    case Payload::Values:
      // Each value is written low byte first, so 0x0102 becomes 0x02, 0x01. No count is written;
      // the number of values follows from the data length.
      for (const std::uint16_t v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
      }
      break;
    case Payload::Text:
      // The text has no length prefix or terminator and simply runs to the end of the data.
      out.insert(out.end(), text.begin(), text.end());
      break;
    case Payload::OptionalKey:
      put_optional_key(out, optional_key);
      break;
  }
  return out;
}

std::expected<Instruction, ProgramError> transfer_checked(const Pubkey& token_program_id, const Pubkey& source,
                                                          const Pubkey& mint, const Pubkey& destination,
                                                          const Pubkey& authority,
                                                          std::span<const Pubkey> signer_pubkeys, const U256& amount,
                                                          std::uint8_t decimals) {
  // Accepts either of the two token programs and refuses other ids before anything is built.
  if (token_program_id != kTokenProgramId && token_program_id != kClassicTokenProgramId)
    return std::unexpected(ProgramError::IncorrectProgramId);
  Instruction ix;
  ix.program_id = token_program_id;
  ix.data = TokenInstruction::transfer_checked(amount, decimals).pack();
  ix.accounts.reserve(4 + signer_pubkeys.size());
  ix.accounts.push_back({source, false, true});
  ix.accounts.push_back({mint, false, false});
  ix.accounts.push_back({destination, false, true});
  // The authority signs only when no separate signers are given. With two signers it is listed as
  // a non-signer and both are appended after it, six accounts in all. The order is fixed, since
  // the program finds accounts by position.
  ix.accounts.push_back({authority, signer_pubkeys.empty(), false});
  for (const Pubkey& signer : signer_pubkeys) ix.accounts.push_back({signer, true, false});
  return ix;
}

}  // namespace ledger
