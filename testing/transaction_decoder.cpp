/*
 * Turns the wire form of a transaction, or of a message alone, back into ledger types, and reports
 * the first thing it cannot read as a text. One Cursor is handed by reference through the helpers,
 * so each read starts where the last one ended and the fields must be read in wire order.
 * decode_transaction reads the signatures and then shares read_message with decode_message; both
 * refuse input that goes on after the message. Counts and lengths all go through
 * decode_compact_u16.
 */
#include "testing/transaction_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace testing {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A cursor over the input that names the offset of what it could not read.
class Cursor {
 public:
  // Holds a view of the input, not a copy, so the input must outlive the cursor and the spans that
  // take() returns.
  explicit Cursor(Bytes bytes) : bytes_(bytes) {}

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // The position moves only on success, so the error gives the offset where the number starts.
  std::expected<std::size_t, std::string> length(std::string_view what) {
    auto value = decode_compact_u16(bytes_.subspan(pos_));
    if (!value) return std::unexpected(fmt::format("{} at byte {}: {}", what, pos_, value.error()));
    pos_ += value->second;
    return value->first;
  }

  std::expected<Bytes, std::string> take(std::size_t n, std::string_view what) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (bytes_.size() - pos_ < n) {
      return std::unexpected(fmt::format("{} at byte {}: needs {} bytes, {} left", what, pos_, n, bytes_.size() - pos_));
    }
    Bytes out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::expected<std::uint8_t, std::string> byte(std::string_view what) {
    auto b = take(1, what);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Needs at least N bytes in the span, which it does not check; the callers pass what take()
// returned for exactly N.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(Bytes bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Reads a length and then that many bytes into an owned copy: 03 0A 0B 0C gives three bytes and
// moves the cursor by four. A length of zero gives an empty list, not an error.
std::expected<std::vector<std::uint8_t>, std::string> byte_list(Cursor& in, std::string_view what) {
  auto n = in.length(what);
  if (!n) return std::unexpected(n.error());
  auto bytes = in.take(*n, what);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Stops right after the last instruction and leaves it to the caller to decide whether bytes may
// follow.
std::expected<ledger::Message, std::string> read_message(Cursor& in) {
  ledger::Message message;
  auto header = in.take(3, "message header");
  if (!header) return std::unexpected(header.error());
  message.header = {(*header)[0], (*header)[1], (*header)[2]};

  auto key_count = in.length("account key count");
  if (!key_count) return std::unexpected(key_count.error());
  // The count comes from the input before any key is read, but the compact form caps it at 65535,
  // which bounds this reservation.
  message.account_keys.reserve(*key_count);
  for (std::size_t i = 0; i < *key_count; ++i) {
    auto key = in.take(ledger::Pubkey::kBytes, fmt::format("account key {}", i));
    if (!key) return std::unexpected(key.error());
    message.account_keys.emplace_back(to_array<ledger::Pubkey::kBytes>(*key));
  }

  auto blockhash = in.take(ledger::Hash::kBytes, "recent blockhash");
  if (!blockhash) return std::unexpected(blockhash.error());
  message.recent_blockhash = ledger::Hash(to_array<ledger::Hash::kBytes>(*blockhash));

  auto instruction_count = in.length("instruction count");
  if (!instruction_count) return std::unexpected(instruction_count.error());
  for (std::size_t i = 0; i < *instruction_count; ++i) {
    ledger::CompiledInstruction instruction;
    auto program = in.byte(fmt::format("instruction {} program position", i));
    if (!program) return std::unexpected(program.error());
    instruction.program_id_index = *program;
    auto accounts = byte_list(in, fmt::format("instruction {} account positions", i));
    if (!accounts) return std::unexpected(accounts.error());
    instruction.accounts = std::move(*accounts);
    auto data = byte_list(in, fmt::format("instruction {} data", i));
    if (!data) return std::unexpected(data.error());
    instruction.data = std::move(*data);
    message.instructions.push_back(std::move(instruction));
  }
  return message;
}

}  // namespace

// Returns the value and the number of bytes it took, which Cursor::length adds to its position.
// Bytes after the number are ignored, and empty input counts as cut off.
std::expected<std::pair<std::size_t, std::size_t>, std::string> decode_compact_u16(std::span<const std::uint8_t> bytes) {
  std::size_t value = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i == bytes.size()) return std::unexpected(std::string("compact-u16 cut off"));
    const std::uint8_t b = bytes[i];
    // The third byte supplies bits 14 and up, so 0x03 is its largest value: (3 << 14) + 16383 =
    // 65535. The test also refuses a third byte with the continuation bit set.
    if (i == 2 && b > 0x03) return std::unexpected(std::string("compact-u16 above 65535"));
    value |= static_cast<std::size_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero after the first adds nothing: a longer form than the value needs.
      if (i > 0 && b == 0) return std::unexpected(std::string("compact-u16 not in its shortest form"));
      return std::pair{value, i + 1};
    }
  }
  return std::unexpected(std::string("compact-u16 above 65535"));
}

std::expected<ledger::Message, std::string> decode_message(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  auto message = read_message(in);
  if (!message) return message;
  if (!in.at_end()) return std::unexpected(fmt::format("{} bytes after the message", bytes.size() - in.offset()));
  return message;
}

std::expected<DecodedTransaction, std::string> decode_transaction(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  DecodedTransaction out;
  auto count = in.length("signature count");
  if (!count) return std::unexpected(count.error());
  out.transaction.signatures.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto typed = byte_list(in, fmt::format("signature {}", i));
    if (!typed) return std::unexpected(typed.error());
    // byte_list accepts a zero length, so the empty case is caught here and from_bytes gets at
    // least the type byte.
    if (typed->empty()) return std::unexpected(fmt::format("signature {}: no type byte", i));
    out.transaction.signatures.push_back(ledger::TypedSignature::from_bytes(*typed));
  }
  // Taken before read_message moves the cursor; with one 66-byte signature entry after the count
  // byte it is 67.
  const std::size_t message_start = in.offset();
  auto message = read_message(in);
  if (!message) return std::unexpected(message.error());
  if (!in.at_end()) return std::unexpected(fmt::format("{} bytes after the message", bytes.size() - in.offset()));
  out.transaction.message = std::move(*message);
  // Copies the message bytes as they arrived instead of encoding them again. Running to the end of
  // the input is right only because the at_end() check above has passed.
  out.message_bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(message_start), bytes.end());
  return out;
}

}  // namespace testing
