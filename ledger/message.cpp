/*
 * Compiles instructions into a legacy message and writes its wire bytes. CompiledKeys::compile
 * gathers the keys and merges their flags, try_into_message_components_large orders them into
 * groups with the header counts, and compile_instruction replaces each key by its position in that
 * order. Encoding takes two passes that must agree byte for byte: serialized_size checks the
 * lengths and adds them up, then write_to fills a buffer of that size with no checks of its own.
 */
#include "ledger/message.hpp"

#include <algorithm>
#include <cstring>

#include "ledger/fatal.hpp"

namespace ledger {
namespace {

// The values index the count array in try_into_message_components_large, so they must stay 0 to 3.
enum Group : std::uint8_t { WritableSigner, ReadonlySigner, WritableUnsigned, ReadonlyUnsigned };

Group group_of(const CompiledKeys::Entry& e) {
  if (e.is_signer) return e.is_writable ? WritableSigner : ReadonlySigner;
  return e.is_writable ? WritableUnsigned : ReadonlyUnsigned;
}

// Writes a compact-u16 length and then the bytes, and returns the position after them. An empty
// span may have a null data pointer, which must not reach memcpy even with length zero.
std::uint8_t* write_bytes(std::span<const std::uint8_t> bytes, std::uint8_t* out) {
  out += write_compact_u16(bytes.size(), out);
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

}  // namespace

CompileError CompileError::unknown_instruction_key(const Pubkey& key) noexcept {
  CompileError e(UnknownInstructionKey);
  e.key_ = key;
  return e;
}

std::string CompileError::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

void CompileError::append_debug(std::string& out) const {
  switch (kind_) {
    case AccountIndexOverflow:
      out += "AccountIndexOverflow";
      return;
    case AddressTableLookupIndexOverflow:
      out += "AddressTableLookupIndexOverflow";
      return;
    case UnknownInstructionKey:
      out += "UnknownInstructionKey(";
      out += key_.to_string();
      out += ')';
      return;
  }
}

CompiledKeys CompiledKeys::compile(std::span<const Instruction> instructions, const std::optional<Pubkey>& payer) {
  // A flat list sorted by key stands in for a map: the key sets are small, and the order that
  // message compilation needs is the key order anyway.
  std::size_t total = 1;
  // One slot for the payer, then a program id and the accounts of each instruction: two
  // instructions with 3 and 2 accounts give 1 + 4 + 3 = 8, so the pushes below do not reallocate.
  for (const auto& ix : instructions) total += 1 + ix.accounts.size();
  CompiledKeys keys;
  keys.payer_ = payer;
  auto& entries = keys.entries_;
  entries.reserve(total);
  for (const auto& ix : instructions) {
    // A program id brings no flags of its own; it gains them only when the same key is also an
    // account or the payer.
    entries.push_back(Entry{ix.program_id, false, false});
    for (const auto& account : ix.accounts) entries.push_back(Entry{account.pubkey, account.is_signer, account.is_writable});
  }
  if (payer) entries.push_back(Entry{*payer, true, true});

  // Sorting puts equal keys next to each other, which the merge below depends on. Their order
  // among themselves does not matter, because the flags are combined with OR.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // `out` counts the distinct keys kept so far and never passes `i`, so the list is compacted in
    // place without losing unread entries. A as signer, A as writable, then B become A with both
    // flags and B, with out = 2.
    if (out > 0 && entries[out - 1].key == entries[i].key) {
      entries[out - 1].is_signer |= entries[i].is_signer;
      entries[out - 1].is_writable |= entries[i].is_writable;
    } else {
      entries[out++] = entries[i];
    }
  }
  entries.resize(out);
  return keys;
}

std::expected<std::pair<MessageHeaderLarge, std::vector<Pubkey>>, CompileError>
CompiledKeys::try_into_message_components_large() && {
  std::size_t count[4] = {0, 0, 0, 0};
  for (const auto& e : entries_) {
    // The payer is skipped here and added through `payers`, as it is placed ahead of its group.
    // With a payer, one other writable signer and two read-only signers, the header gets 1 + 1 + 2
    // = 4 signers, 2 of them read-only.
    if (payer_ && e.key == *payer_) continue;
    ++count[group_of(e)];
  }
  const std::size_t payers = payer_ ? 1 : 0;
  const std::size_t signers = payers + count[WritableSigner] + count[ReadonlySigner];
  // Read-only signers are part of `signers`, so their count is covered too. Writable non-signers
  // have no header field and are not limited here.
  if (signers > 0xFFFF || count[ReadonlyUnsigned] > 0xFFFF) return std::unexpected(CompileError::AccountIndexOverflow);

  std::vector<Pubkey> keys;
  keys.reserve(entries_.size());
  if (payer_) keys.push_back(*payer_);
  for (const Group g : {WritableSigner, ReadonlySigner, WritableUnsigned, ReadonlyUnsigned}) {
    // The entries are already sorted by key, so one pass for each group keeps that order inside
    // the group.
    for (const auto& e : entries_) {
      if (group_of(e) == g && !(payer_ && e.key == *payer_)) keys.push_back(e.key);
    }
  }
  const MessageHeaderLarge header{static_cast<std::uint16_t>(signers), static_cast<std::uint16_t>(count[ReadonlySigner]),
                                  static_cast<std::uint16_t>(count[ReadonlyUnsigned])};
  return std::pair{header, std::move(keys)};
}

CompiledInstruction compile_instruction(const Instruction& instruction, std::span<const Pubkey> account_keys) {
  auto position = [&](const Pubkey& key) -> std::uint8_t {
    const auto it = std::find(account_keys.begin(), account_keys.end(), key);
    // Positions are one byte: a key beyond the 256th cannot be addressed.
    if (it == account_keys.end() || it - account_keys.begin() > 0xFF) fatal("instruction key is not in the message's key list");
    return static_cast<std::uint8_t>(it - account_keys.begin());
  };
  CompiledInstruction compiled;
  compiled.program_id_index = position(instruction.program_id);
  compiled.accounts.reserve(instruction.accounts.size());
  for (const auto& account : instruction.accounts) compiled.accounts.push_back(position(account.pubkey));
  compiled.data = instruction.data;
  return compiled;
}

Message Message::new_with_blockhash(std::span<const Instruction> instructions, const std::optional<Pubkey>& payer,
                                    const Hash& blockhash) {
  // The counts are narrowed to bytes after the checks below. 256 keys still pass, since the last
  // position is then 255, but 256 signers do not, since the header holds that count in one byte.
  auto components = CompiledKeys::compile(instructions, payer).try_into_message_components_large();
  if (!components) fatal("overflow when compiling message keys");
  auto& [large, keys] = *components;
  // Instructions address keys by one byte, so more than 256 keys would give wrong positions.
  if (large.num_signed_accounts > 0xFF || large.num_readonly_signed_accounts > 0xFF ||
      large.num_readonly_unsigned_accounts > 0xFF || keys.size() > 0x100)
    fatal("overflow when compiling message keys");

  Message message;
  message.header = MessageHeader{static_cast<std::uint8_t>(large.num_signed_accounts),
                                 static_cast<std::uint8_t>(large.num_readonly_signed_accounts),
                                 static_cast<std::uint8_t>(large.num_readonly_unsigned_accounts)};
  message.recent_blockhash = blockhash;
  message.instructions.reserve(instructions.size());
  for (const auto& ix : instructions) message.instructions.push_back(compile_instruction(ix, keys));
  // The list is moved only now because compile_instruction searches it for every instruction.
  message.account_keys = std::move(keys);
  return message;
}

std::expected<std::size_t, EncodeError> Message::serialized_size() const noexcept {
  auto fits = [](std::size_t n) { return n <= kMaxCompactU16; };
  if (!fits(account_keys.size()) || !fits(instructions.size())) return std::unexpected(EncodeError{});
  // The 3 stands for the header bytes. Two keys and one instruction give 3 + 1 + 64 + 32 + 1 = 101
  // bytes before the instruction's own.
  std::size_t size = 3 + compact_u16_size(account_keys.size()) + Pubkey::kBytes * account_keys.size() + Hash::kBytes +
                     compact_u16_size(instructions.size());
  for (const auto& ix : instructions) {
    if (!fits(ix.accounts.size()) || !fits(ix.data.size())) return std::unexpected(EncodeError{});
    // The leading 1 is the program id position: 3 accounts and 10 data bytes take 1 + 1 + 3 + 1 +
    // 10 = 16.
    size += 1 + compact_u16_size(ix.accounts.size()) + ix.accounts.size() + compact_u16_size(ix.data.size()) +
            ix.data.size();
  }
  return size;
}

// The order is header, keys, blockhash, instructions. A field added here must also be counted in
// serialized_size, or the write runs past the buffer.
std::uint8_t* Message::write_to(std::uint8_t* out) const noexcept {
  *out++ = header.num_required_signatures;
  *out++ = header.num_readonly_signed_accounts;
  *out++ = header.num_readonly_unsigned_accounts;
  out += write_compact_u16(account_keys.size(), out);
  for (const auto& key : account_keys) {
    std::memcpy(out, key.to_bytes().data(), Pubkey::kBytes);
    out += Pubkey::kBytes;
  }
  std::memcpy(out, recent_blockhash.to_bytes().data(), Hash::kBytes);
  out += Hash::kBytes;
  out += write_compact_u16(instructions.size(), out);
  for (const auto& ix : instructions) {
    *out++ = ix.program_id_index;
    out = write_bytes(ix.accounts, out);
    out = write_bytes(ix.data, out);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, EncodeError> Message::try_serialize() const {
  const auto size = serialized_size();
  if (!size) return std::unexpected(size.error());
  std::vector<std::uint8_t> bytes(*size);
  write_to(bytes.data());
  return bytes;
}

std::vector<std::uint8_t> Message::serialize() const {
  auto bytes = try_serialize();
  if (!bytes) fatal("message cannot be encoded: length larger than u16");
  return std::move(*bytes);
}

}  // namespace ledger
