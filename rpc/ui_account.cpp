/*
 * Turns the account data a node sent into raw bytes, and writes the same types back out as JSON or
 * debug text. Decoding an account first decodes its data, then parses its owner, and either
 * failure yields nothing. The data step checks the delivered encoding, picks a decoder by form,
 * then charges the result to a budget that the accounts of one answer share, so their order
 * decides which still fit.
 */
#include "rpc/ui_account.hpp"

#include "ledger/base58.hpp"
#include "rpc/base64.hpp"
#include "rpc/debug_form.hpp"
#include "rpc/zstd_frames.hpp"

#include <algorithm>
#include <array>

namespace rpc {
namespace {

// Indexed by the enumerator's value, as is the table below, so both must keep the enum's order:
// Base64Zstd is 4 and gives "base64+zstd" here, "Base64Zstd" there.
constexpr std::array<std::string_view, 5> kWireNames = {"binary", "base58", "base64", "jsonParsed", "base64+zstd"};
constexpr std::array<std::string_view, 5> kVariantNames = {"Binary", "Base58", "Base64", "JsonParsed",
                                                           "Base64Zstd"};

std::optional<std::vector<std::uint8_t>> decode_base58(std::string_view text) {
  // Tested before decoding, since the length alone sets the cost; a text of exactly the limit
  // still decodes.
  if (text.size() > kMaxBase58AccountDataText) return std::nullopt;
  auto bytes = ledger::decode_base58(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> decode_binary(const UiAccountData::Binary& binary, std::size_t max_size) {
  switch (binary.encoding) {
    case UiAccountEncoding::Base58: return decode_base58(binary.text);
    case UiAccountEncoding::Base64: return decode_base64(binary.text);
    case UiAccountEncoding::Base64Zstd: {
      const auto compressed = decode_base64(binary.text);
      if (!compressed) return std::nullopt;
      // The smaller limit wins, so decompression stops at what is left of the answer's budget
      // instead of first producing bytes that would be refused: with 3 MiB left the cap is 3 MiB,
      // not 10.
      return decompress_zstd_frames(*compressed, std::min(max_size, kMaxDecompressedAccountData));
    }
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed: return std::nullopt;
  }
  // Reached only when the encoding holds a value outside the named enumerators.
  return std::nullopt;
}

// Whether the node sent the data the way it was asked to. "binary" is the legacy bare base58
// text; a node that cannot interpret an account asked for as "jsonParsed" sends it as "base64".
bool delivered_as(const UiAccountData& data, UiAccountEncoding requested) {
  if (std::holds_alternative<UiAccountData::LegacyBinary>(data.form)) return requested == UiAccountEncoding::Binary;
  if (std::holds_alternative<UiAccountData::Json>(data.form)) return requested == UiAccountEncoding::JsonParsed;
  const auto encoding = std::get<UiAccountData::Binary>(data.form).encoding;
  return encoding == requested ||
         (requested == UiAccountEncoding::JsonParsed && encoding == UiAccountEncoding::Base64);
}

}  // namespace

std::string_view wire_name(UiAccountEncoding encoding) noexcept {
  return kWireNames[static_cast<std::size_t>(encoding)];
}

boost::json::value to_json(UiAccountEncoding encoding) { return boost::json::value(wire_name(encoding)); }

void append_debug(std::string& out, UiAccountEncoding encoding) {
  out += kVariantNames[static_cast<std::size_t>(encoding)];
}

boost::json::value to_json(const UiDataSliceConfig& slice) {
  return boost::json::object{{"offset", slice.offset}, {"length", slice.length}};
}

void account_decoder::ParsedAccount::append_debug(std::string& out) const {
  debug::Struct(out, "ParsedAccount").field("program", program).field("parsed", parsed).field("space", space).finish();
}

std::optional<std::vector<std::uint8_t>> UiAccountData::decode() const {
  // A fresh budget for this one call, and no requested encoding, so any decodable form is
  // accepted.
  DecodeBudget budget;
  return decode(std::nullopt, budget);
}

std::optional<std::vector<std::uint8_t>> UiAccountData::decode(std::optional<UiAccountEncoding> requested,
                                                              DecodeBudget& budget) const {
  // Refused before any decoding, so data in the wrong encoding takes nothing from the budget.
  if (requested && !delivered_as(*this, *requested)) return std::nullopt;
  // Stays empty for the `Json` form, which matches neither branch and so fails at the check below.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (const auto* legacy = std::get_if<LegacyBinary>(&form)) {
    bytes = decode_base58(legacy->text);
  } else if (const auto* binary = std::get_if<Binary>(&form)) {
    bytes = decode_binary(*binary, budget.remaining);
  }
  // Comparing before subtracting keeps the unsigned `remaining` from wrapping. With 100 left, 60
  // bytes leave 40; a following 50 fail and leave the 40 for a later, smaller account.
  if (!bytes || bytes->size() > budget.remaining) return std::nullopt;
  budget.remaining -= bytes->size();
  return bytes;
}

void UiAccountData::append_debug(std::string& out) const {
  if (const auto* legacy = std::get_if<LegacyBinary>(&form)) {
    debug::append_tuple(out, "LegacyBinary", legacy->text);
  } else if (const auto* json = std::get_if<Json>(&form)) {
    debug::append_tuple(out, "Json", json->account);
  } else {
    const auto& binary = std::get<Binary>(form);
    debug::append_tuple(out, "Binary", binary.text, binary.encoding);
  }
}

std::optional<Account> UiAccount::decode() const {
  DecodeBudget budget;
  return decode(std::nullopt, budget);
}

std::optional<Account> UiAccount::decode(std::optional<UiAccountEncoding> requested, DecodeBudget& budget) const {
  // The budget is charged here, before the owner is parsed, so an account with a bad owner has
  // still used up its bytes.
  auto bytes = data.decode(requested, budget);
  if (!bytes) return std::nullopt;
  const auto key = ledger::Pubkey::from_str(owner);
  if (!key) return std::nullopt;
  return Account{lamports, std::move(*bytes), *key, executable, rent_epoch};
}

void UiAccount::append_debug(std::string& out) const {
  debug::Struct(out, "UiAccount")
      .field("lamports", lamports)
      .field("data", data)
      .field("owner", owner)
      .field("executable", executable)
      .field("rent_epoch", rent_epoch)
      .field("space", space)
      .finish();
}

}  // namespace rpc

namespace platform::json {

Result<rpc::UiAccountData> Untagged<rpc::UiAccountData>::read_binary(Node node) {
  auto pair =
      read_sequence<std::string, rpc::UiAccountEncoding>(node, Expecting{"tuple variant", "UiAccountData", "Binary"});
  // The reader's own error is passed on unchanged.
  if (!pair) return std::unexpected(std::move(pair.error()));
  return rpc::UiAccountData{rpc::UiAccountData::Binary{std::move(std::get<0>(*pair)), std::get<1>(*pair)}};
}

}  // namespace platform::json
