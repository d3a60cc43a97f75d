// The ledger node double's JSON-RPC answers.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <set>
#include <span>

#include "ledger/base58.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/transaction_error_json.hpp"
#include "ledger/token_state.hpp"
#include "platform/json/json.hpp"
#include "rpc/base64.hpp"
#include "testing/ledger_node_state.hpp"
#include "testing/transaction_decoder.hpp"

namespace testing {
namespace {

namespace json = boost::json;
using ledger::Pubkey;
using State = LedgerNode::State;

// Answers JSON-RPC calls over HTTP from the state of a ledger node double.
// LedgerNode::State::handle parses the body, takes the state's mutex, records the call, applies a
// scripted delay, hold or failure, and otherwise looks the method up in kMethods. Each method
// reads its arguments through Params and returns an Answer, which becomes a "result" or "error"
// reply. sendTransaction checks and stores a transaction, and State::land runs it and writes the
// accounts, either at once or, for a held one, during a later getTransaction. The methods share
// State and change it without locking, so they rely on handle holding the mutex.
constexpr std::string_view kApiVersion = "2.1.6";
// Account data the node refuses to write in base58.
constexpr std::size_t kMaxBase58Data = 128;

// The error half of every Answer. `data` reaches the reply only when it is set, as it is for a
// preflight failure, which carries the simulation there.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::value> data;
};
using Answer = std::expected<json::value, RpcError>;

// Returns the unexpected itself rather than an Answer, so that functions with different value
// types can all return it directly. -32602 is the JSON-RPC code for invalid parameters.
std::unexpected<RpcError> invalid_params(std::string message) {
  return std::unexpected(RpcError{-32602, std::move(message), std::nullopt});
}

std::string to_text(const json::value& v) { return json::serialize(v); }

// Parameters and configuration members, read the way a node reads them: a missing or null
// optional member is left out, anything of the wrong type is invalid.
class Params {
 public:
  // Null parameters are accepted and act as an empty list: required arguments are then reported
  // missing and config() finds nothing. The result borrows the array, so the JSON value passed in
  // must outlive the Params and the views and pointers taken from it.
  static std::expected<Params, RpcError> of(const json::value& params) {
    if (params.is_null()) return Params(nullptr);
    if (!params.is_array()) return invalid_params("Invalid params: expected an array");
    return Params(&params.as_array());
  }

  std::expected<std::string_view, RpcError> string(std::size_t i, std::string_view what) const {
    if (!array_ || i >= array_->size()) return invalid_params(fmt::format("Invalid params: missing {}", what));
    const json::value& v = (*array_)[i];
    if (!v.is_string()) return invalid_params(fmt::format("Invalid params: {} is not a string", what));
    return std::string_view(v.as_string());
  }

  // The array at `i`.
  std::expected<const json::array*, RpcError> array(std::size_t i, std::string_view what) const {
    if (!array_ || i >= array_->size()) return invalid_params(fmt::format("Invalid params: missing {}", what));
    const json::value& v = (*array_)[i];
    if (!v.is_array()) return invalid_params(fmt::format("Invalid params: {} is not an array", what));
    return &v.as_array();
  }

  // The configuration object at `i`, or nothing.
  std::expected<const json::object*, RpcError> config(std::size_t i) const {
    // An index past the end and an explicit null both give a null pointer, which is success and
    // not an error. Callers pass that pointer on to member(), which accepts it, so they need no
    // branch of their own for a request without configuration.
    if (!array_ || i >= array_->size() || (*array_)[i].is_null()) return nullptr;
    if (!(*array_)[i].is_object()) return invalid_params("Invalid params: the configuration is not an object");
    return &(*array_)[i].as_object();
  }

 private:
  explicit Params(const json::array* array) : array_(array) {}
  const json::array* array_;
};

// Folds three cases into one null pointer: no configuration, no such key, and a key set to null.
// The typed readers below build on this, so an optional member written as null behaves as if it
// had been left out.
const json::value* member(const json::object* config, std::string_view key) {
  if (!config) return nullptr;
  const json::value* v = config->if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// The two layers of the result mean different things: the outer one fails on a wrong type, the
// inner one is empty when the member is absent. Callers must check the outer before reading the
// inner. The view points into the request's JSON.
std::expected<std::optional<std::string_view>, RpcError> string_member(const json::object* config,
                                                                       std::string_view key) {
  const json::value* v = member(config, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return invalid_params(fmt::format("Invalid params: `{}` is not a string", key));
  return std::string_view(v->as_string());
}

// The JSON parser stores an integer that fits a signed 64-bit value as int64 and only larger ones
// as uint64, so both kinds must be accepted. For example 5 arrives as int64 and
// 9223372036854775808 as uint64. Negative numbers, and numbers written with a fraction such as
// 5.0, are refused.
std::expected<std::optional<std::uint64_t>, RpcError> u64_member(const json::object& object, std::string_view key) {
  const json::value* v = member(&object, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return invalid_params(fmt::format("Invalid params: `{}` is not an unsigned integer", key));
}

std::expected<std::optional<bool>, RpcError> bool_member(const json::object* config, std::string_view key) {
  const json::value* v = member(config, key);
  if (!v) return std::nullopt;
  if (!v->is_bool()) return invalid_params(fmt::format("Invalid params: `{}` is not a boolean", key));
  return v->as_bool();
}

std::expected<Pubkey, RpcError> pubkey_param(const Params& params, std::size_t i) {
  auto text = params.string(i, "the address");
  if (!text) return std::unexpected(text.error());
  auto key = Pubkey::from_str(*text);
  if (!key) return invalid_params(fmt::format("Invalid param: {}", ledger::display_text(key.error())));
  return *key;
}

// The slot is read when the answer is built, so a method that changes the slot must do so before
// calling this.
json::object context(const State& s) { return {{"apiVersion", kApiVersion}, {"slot", s.slot}}; }

json::object with_context(const State& s, json::value value) {
  return {{"context", context(s)}, {"value", std::move(value)}};
}

// An account can stay in the store with nothing left in it. With zero lamports, no data and the
// system program as owner it is reported as absent, exactly like an address never stored; any one
// of the three being different makes it exist.
bool exists(const LedgerAccount* account) {
  return account != nullptr &&
         (account->lamports > 0 || !account->data.empty() || account->owner != ledger::kSystemProgramId);
}

// The part of an account's data a request asks for.
struct DataSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// An absent slice is fine, but half of one is an error. The final check tests whether the members
// were given and not their values, so an offset or length of 0 is valid while {"offset": 0} alone
// is refused.
std::expected<std::optional<DataSlice>, RpcError> data_slice(const json::object* config) {
  const json::value* v = member(config, "dataSlice");
  if (!v) return std::nullopt;
  if (!v->is_object()) return invalid_params("Invalid params: `dataSlice` is not an object");
  auto offset = u64_member(v->as_object(), "offset");
  if (!offset) return std::unexpected(offset.error());
  auto length = u64_member(v->as_object(), "length");
  if (!length) return std::unexpected(length.error());
  if (!*offset || !*length) return invalid_params("Invalid params: `dataSlice` needs `offset` and `length`");
  return DataSlice{**offset, **length};
}

std::expected<std::string, RpcError> zstd_compress(std::span<const std::uint8_t> data) {
  // ZSTD_compressBound gives the largest size the compressed data can reach, so the single call
  // cannot run out of room. The string is cut to the bytes really written afterwards; without that
  // the reply would carry trailing zeros.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) return std::unexpected(RpcError{-32603, "Internal error: zstd", std::nullopt});
  out.resize(n);
  return out;
}

// Only a view of the string's bytes: the string must stay alive and unchanged while the span is in
// use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The "data" member of an account in the asked encoding.
Answer account_data(std::span<const std::uint8_t> data, std::string_view encoding) {
  // Both names encode in base58 and share the size limit, but differ in shape: "binary" gives a
  // bare string, "base58" a pair of the text and the encoding's name. The limit applies to the
  // bytes passed in, which account_json has already sliced, so a short slice of a large account
  // can still be read this way.
  if (encoding == "binary" || encoding == "base58") {
    if (data.size() > kMaxBase58Data) {
      return std::unexpected(RpcError{
          -32600, "Encoded binary (base 58) data should be less than 128 bytes, please use Base64 encoding.", {}});
    }
    if (encoding == "binary") return json::string(ledger::encode_base58(data));
    return json::array{json::string(ledger::encode_base58(data)), "base58"};
  }
  // Data the node cannot parse comes back in base64 instead.
  if (encoding == "base64" || encoding == "jsonParsed") return json::array{json::string(rpc::encode_base64(data)), "base64"};
  if (encoding == "base64+zstd") {
    auto compressed = zstd_compress(data);
    if (!compressed) return std::unexpected(compressed.error());
    return json::array{json::string(rpc::encode_base64(as_bytes(*compressed))), "base64+zstd"};
  }
  return invalid_params(fmt::format("Invalid params: unknown encoding `{}`", encoding));
}

// The slice is cut before encoding, and both ends are clamped instead of refused. With 165 bytes
// of data, offset 160 and length 10 give the last 5 bytes, and offset 200 becomes 165 with length
// 0, so the data is empty. Clamping the offset first keeps the subtraction for the length from
// wrapping below zero.
Answer account_json(const LedgerAccount& a, std::string_view encoding, const std::optional<DataSlice>& slice) {
  std::span<const std::uint8_t> data = a.data;
  if (slice) {
    const std::size_t offset = static_cast<std::size_t>(std::min<std::uint64_t>(slice->offset, data.size()));
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(slice->length, data.size() - offset));
    data = data.subspan(offset, length);
  }
  auto encoded = account_data(data, encoding);
  if (!encoded) return encoded;
  // "space" is the size of the whole account data even when a slice was asked for, so a caller can
  // read the size without fetching the bytes.
  return json::object{{"data", std::move(*encoded)},  {"executable", a.executable},
                      {"lamports", a.lamports},       {"owner", a.owner.to_string()},
                      {"rentEpoch", a.rent_epoch},    {"space", a.data.size()}};
}

struct AccountOptions {
  std::string encoding;
  std::optional<DataSlice> slice;
};

// Shared by the methods that return accounts, so that they agree on the default encoding,
// "binary". The encoding's name is not checked here; account_data refuses an unknown one when it
// comes to write an account.
std::expected<AccountOptions, RpcError> account_options(const json::object* config) {
  auto encoding = string_member(config, "encoding");
  if (!encoding) return std::unexpected(encoding.error());
  auto slice = data_slice(config);
  if (!slice) return std::unexpected(slice.error());
  return AccountOptions{std::string(encoding->value_or("binary")), *slice};
}

// The parameters are read in full before the lookup, so a malformed configuration is an error
// whether or not the address exists. An absent account is a successful answer whose value is null.
Answer get_account_info(State& s, const Params& params) {
  auto address = pubkey_param(params, 0);
  if (!address) return std::unexpected(address.error());
  auto config = params.config(1);
  if (!config) return std::unexpected(config.error());
  auto options = account_options(*config);
  if (!options) return std::unexpected(options.error());
  const LedgerAccount* account = s.accounts.find(*address);
  if (!exists(account)) return with_context(s, nullptr);
  auto value = account_json(*account, options->encoding, options->slice);
  if (!value) return value;
  return with_context(s, std::move(*value));
}

Answer get_multiple_accounts(State& s, const Params& params) {
  auto keys = params.array(0, "the addresses");
  if (!keys) return std::unexpected(keys.error());
  // The limit comes from the state and not from a constant, so it can differ between nodes. It is
  // checked before any address is parsed.
  if ((*keys)->size() > s.max_multiple_accounts) {
    return invalid_params(fmt::format("Too many inputs provided; max {}", s.max_multiple_accounts));
  }
  auto config = params.config(1);
  if (!config) return std::unexpected(config.error());
  auto options = account_options(*config);
  if (!options) return std::unexpected(options.error());
  json::array values;
  values.reserve((*keys)->size());
  // The answer has one entry per requested address, in request order, with null for an absent
  // account, so callers can match entries by position. A repeated address is answered each time.
  // One malformed address, or one account that cannot be encoded, fails the whole request.
  for (const json::value& key : **keys) {
    if (!key.is_string()) return invalid_params("Invalid params: an address is not a string");
    auto address = Pubkey::from_str(key.as_string());
    if (!address) return invalid_params(fmt::format("Invalid param: {}", ledger::display_text(address.error())));
    const LedgerAccount* account = s.accounts.find(*address);
    if (!exists(account)) {
      values.emplace_back(nullptr);
      continue;
    }
    auto value = account_json(*account, options->encoding, options->slice);
    if (!value) return value;
    values.push_back(std::move(*value));
  }
  return with_context(s, std::move(values));
}

// Reads the stored lamports without asking exists(): an emptied account and an unknown address
// both come out as 0. The configuration is checked for its type and then ignored.
Answer get_balance(State& s, const Params& params) {
  auto address = pubkey_param(params, 0);
  if (!address) return std::unexpected(address.error());
  if (auto config = params.config(1); !config) return std::unexpected(config.error());
  const LedgerAccount* account = s.accounts.find(*address);
  return with_context(s, account ? account->lamports : 0);
}

Answer get_latest_blockhash(State& s, const Params& params) {
  if (auto config = params.config(0); !config) return std::unexpected(config.error());
  // The newest blockhash is the last of the list, which must therefore hold at least one before
  // this method is called.
  const auto& latest = s.blockhashes.back();
  return with_context(s, json::object{{"blockhash", latest.hash.to_string()}, {"lastValidBlockHeight", latest.last_valid}});
}

Answer get_block_height(State& s, const Params& params) {
  if (auto config = params.config(0); !config) return std::unexpected(config.error());
  // The double keeps one counter, so the block height and the slot are the same number. The
  // lastValidBlockHeight given by getLatestBlockhash is meant to be compared with this one.
  return s.slot;
}

using Filter = std::function<bool(const LedgerAccount&)>;

// Reads the bytes to compare in one of three forms: base58 text, which is the default, base64
// text, or, when the encoding is "bytes", an array of numbers. The member's expected JSON type
// depends on the form, so the encoding has to be read first.
std::expected<std::vector<std::uint8_t>, RpcError> memcmp_bytes(const json::object& memcmp) {
  auto encoding = string_member(&memcmp, "encoding");
  if (!encoding) return std::unexpected(encoding.error());
  const json::value* bytes = member(&memcmp, "bytes");
  if (!bytes) return invalid_params("Invalid params: memcmp needs `bytes`");
  const std::string_view form = encoding->value_or("base58");
  if (form == "bytes") {
    if (!bytes->is_array()) return invalid_params("Invalid params: memcmp `bytes` is not an array");
    std::vector<std::uint8_t> out;
    for (const json::value& b : bytes->as_array()) {
      if (!b.is_int64() && !b.is_uint64()) return invalid_params("Invalid params: memcmp byte is not an integer");
      // An unsigned value too large for int64 turns negative in this cast and is then caught by
      // the range check. So 256, -1 and 18446744073709551615, which becomes -1, are all refused,
      // and the narrowing to a byte below cannot lose anything.
      const std::int64_t n = b.is_int64() ? b.as_int64() : static_cast<std::int64_t>(b.as_uint64());
      if (n < 0 || n > 255) return invalid_params("Invalid params: memcmp byte out of range");
      out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
  }
  if (!bytes->is_string()) return invalid_params("Invalid params: memcmp `bytes` is not a string");
  const std::string_view text = bytes->as_string();
  if (form == "base58") {
    auto decoded = ledger::decode_base58(text);
    if (!decoded) return invalid_params("Invalid params: memcmp `bytes` is not base58");
    return *decoded;
  }
  if (form == "base64") {
    auto decoded = rpc::decode_base64(text);
    if (!decoded) return invalid_params("Invalid params: memcmp `bytes` is not base64");
    return *decoded;
  }
  return invalid_params(fmt::format("Invalid params: unknown memcmp encoding `{}`", form));
}

// Turns one filter from the request into a predicate over accounts. The predicates own copies of
// their numbers and bytes, so they do not depend on the request's JSON. An object must have
// exactly one member, so "dataSize" and "memcmp" together in one object are refused and have to be
// sent as two filters.
std::expected<Filter, RpcError> filter_of(const json::value& v) {
  if (v.is_string() && v.as_string() == "tokenAccountState") {
    // Both conditions are needed: bytes that happen to unpack as a token account do not count
    // unless the token program owns them.
    return Filter([](const LedgerAccount& a) {
      return a.owner == ledger::kTokenProgramId && ledger::StateWithExtensions<ledger::Account>::unpack(a.data).has_value();
    });
  }
  if (v.is_object() && v.as_object().size() == 1) {
    const json::object& o = v.as_object();
    if (const json::value* size = o.if_contains("dataSize")) {
      if (!size->is_uint64() && !(size->is_int64() && size->as_int64() >= 0)) {
        return invalid_params("Invalid params: `dataSize` is not an unsigned integer");
      }
      const std::uint64_t n = size->is_uint64() ? size->as_uint64() : static_cast<std::uint64_t>(size->as_int64());
      return Filter([n](const LedgerAccount& a) { return a.data.size() == n; });
    }
    if (const json::value* memcmp = o.if_contains("memcmp"); memcmp && memcmp->is_object()) {
      auto offset = u64_member(memcmp->as_object(), "offset");
      if (!offset) return std::unexpected(offset.error());
      if (!*offset) return invalid_params("Invalid params: memcmp needs `offset`");
      auto bytes = memcmp_bytes(memcmp->as_object());
      if (!bytes) return std::unexpected(bytes.error());
      return Filter([offset = **offset, bytes = std::move(*bytes)](const LedgerAccount& a) {
        // The offset is compared first so that the subtraction after it cannot wrap. With 165
        // bytes of data, offset 32 and 32 bytes to match, 32 is at most 133 and the bytes are
        // compared; offset 170 stops at the first test. An account too short for the comparison
        // simply does not match.
        return offset <= a.data.size() && bytes.size() <= a.data.size() - offset &&
               std::equal(bytes.begin(), bytes.end(), a.data.begin() + static_cast<std::ptrdiff_t>(offset));
      });
    }
  }
  return invalid_params(fmt::format("Invalid params: unknown filter {}", to_text(v)));
}

Answer get_program_accounts(State& s, const Params& params) {
  auto program = pubkey_param(params, 0);
  if (!program) return std::unexpected(program.error());
  auto config = params.config(1);
  if (!config) return std::unexpected(config.error());
  auto options = account_options(*config);
  if (!options) return std::unexpected(options.error());
  // Every filter is parsed before the accounts are scanned, so a bad one is an error even if the
  // program owns nothing. An account must pass all of them; with no filters each account of the
  // program passes.
  std::vector<Filter> filters;
  if (const json::value* list = member(*config, "filters")) {
    if (!list->is_array()) return invalid_params("Invalid params: `filters` is not an array");
    for (const json::value& f : list->as_array()) {
      auto filter = filter_of(f);
      if (!filter) return std::unexpected(filter.error());
      filters.push_back(std::move(*filter));
    }
  }
  auto with_context_flag = bool_member(*config, "withContext");
  if (!with_context_flag) return std::unexpected(with_context_flag.error());

  json::array list;
  // The scan follows the store's own order, which is what makes the order of the answer
  // predictable. An account that cannot be written in the asked encoding fails the request instead
  // of being skipped.
  for (const auto& [address, account] : s.accounts.entries()) {
    if (account.owner != *program) continue;
    if (!std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(account); })) continue;
    auto value = account_json(account, options->encoding, options->slice);
    if (!value) return value;
    list.push_back(json::object{{"account", std::move(*value)}, {"pubkey", address.to_string()}});
  }
  // Without "withContext" the answer is the bare list, unlike the other account methods, which
  // wrap their value with the slot.
  if (with_context_flag->value_or(false)) return with_context(s, std::move(list));
  return list;
}

std::expected<std::string, RpcError> encoded_transaction_text(const State::Record& r, std::string_view encoding) {
  if (encoding == "base64") return rpc::encode_base64(r.wire);
  return ledger::encode_base58(r.wire);
}

// Accounts and programs inside an instruction are written as indexes into "accountKeys", as the
// message holds them, so the key list must keep the message's order.
json::value message_json(const ledger::Transaction& tx) {
  const ledger::Message& m = tx.message;
  json::array keys;
  for (const Pubkey& k : m.account_keys) keys.push_back(json::string(k.to_string()));
  json::array instructions;
  for (const auto& ix : m.instructions) {
    json::array accounts;
    for (std::uint8_t a : ix.accounts) accounts.push_back(a);
    instructions.push_back(json::object{{"programIdIndex", ix.program_id_index},
                                        {"accounts", std::move(accounts)},
                                        {"data", ledger::encode_base58(ix.data)},
                                        {"stackHeight", nullptr}});
  }
  return json::object{{"header",
                       {{"numRequiredSignatures", m.header.num_required_signatures},
                        {"numReadonlySignedAccounts", m.header.num_readonly_signed_accounts},
                        {"numReadonlyUnsignedAccounts", m.header.num_readonly_unsigned_accounts}}},
                      {"accountKeys", std::move(keys)},
                      {"recentBlockhash", m.recent_blockhash.to_string()},
                      {"instructions", std::move(instructions)}};
}

// The encoded forms use the wire bytes stored when the transaction was sent, not a new
// serialization. "jsonParsed" gives the same object as "json", with instruction data left in
// base58. The name "binary" gives a bare base58 string where "base58" gives a pair.
Answer transaction_json(const State::Record& r, std::string_view encoding) {
  if (encoding == "base64" || encoding == "base58") {
    auto text = encoded_transaction_text(r, encoding);
    if (!text) return std::unexpected(text.error());
    return json::array{json::string(*text), json::string(encoding)};
  }
  if (encoding == "binary") return json::string(ledger::encode_base58(r.wire));
  if (encoding == "json" || encoding == "jsonParsed") {
    json::array signatures;
    for (const auto& sig : r.sent.transaction.signatures) {
      signatures.push_back(json::string(sig.get_signature().to_string()));
    }
    return json::object{{"signatures", std::move(signatures)}, {"message", message_json(r.sent.transaction)}};
  }
  return invalid_params(fmt::format("Invalid params: unknown encoding `{}`", encoding));
}

json::array u64_list(const std::vector<std::uint64_t>& values) {
  json::array out;
  for (std::uint64_t v : values) out.push_back(v);
  return out;
}

// The outcome is written twice, as "err" and as "status", and both come from the same field, so
// they cannot disagree. The token balance, reward and inner instruction lists are always empty
// here; a test cannot read token movements from them.
json::object status_meta(const State::Record& r) {
  const LedgerNode::SentTransaction& t = r.sent;
  json::array logs;
  for (const auto& line : t.logs) logs.push_back(json::string(line));
  json::value status = t.err ? json::value(json::object{{"Err", *t.err}}) : json::value(json::object{{"Ok", nullptr}});
  return {{"err", t.err ? *t.err : json::value(nullptr)},
          {"status", std::move(status)},
          {"fee", t.fee},
          {"preBalances", u64_list(r.pre_balances)},
          {"postBalances", u64_list(r.post_balances)},
          {"innerInstructions", json::array{}},
          {"logMessages", std::move(logs)},
          {"preTokenBalances", json::array{}},
          {"postTokenBalances", json::array{}},
          {"rewards", json::array{}},
          {"loadedAddresses", {{"writable", json::array{}}, {"readonly", json::array{}}}},
          {"computeUnitsConsumed", r.compute_units}};
}

Answer get_transaction(State& s, const Params& params) {
  auto text = params.string(0, "the signature");
  if (!text) return std::unexpected(text.error());
  auto signature = ledger::Signature::from_str(*text);
  if (!signature) return invalid_params("Invalid param: Invalid");
  auto config = params.config(1);
  if (!config) return std::unexpected(config.error());
  auto encoding = string_member(*config, "encoding");
  if (!encoding) return std::unexpected(encoding.error());
  // Only the presence of the member matters, not its value. When it is given, the answer gains a
  // "version" member.
  const bool versioned = member(*config, "maxSupportedTransactionVersion") != nullptr;

  const auto it = s.by_signature.find(*signature);
  if (it == s.by_signature.end()) return nullptr;
  State::Record& r = s.transactions[it->second];
  // For a held transaction, asking is what moves it forward. With 2 polls left, the first two
  // calls count down and answer null, and the third lands it and can return it. One held for good,
  // or whose blockhash expired, stays null. The transaction runs at that later moment, against the
  // accounts as they are then.
  if (!r.sent.landed) {
    if (r.held_forever || r.expired) return nullptr;
    if (r.polls_left > 0) {
      --r.polls_left;
      return nullptr;
    }
    s.land(r);
    if (!r.sent.landed) return nullptr;
  }
  // Landing and being seen are separate: a transaction under a hide script has already changed the
  // accounts while this still answers null.
  if (!s.visible(r)) return nullptr;
  auto transaction = transaction_json(r, encoding->value_or("json"));
  if (!transaction) return transaction;
  json::object out{{"slot", r.sent.slot}, {"transaction", std::move(*transaction)}, {"meta", status_meta(r)}};
  if (versioned) out["version"] = "legacy";
  out["blockTime"] = r.block_time;
  return out;
}

// Unlike getTransaction, this neither counts down the polls of a held transaction nor lands it, so
// calling it leaves the state as it was.
Answer get_signatures_for_address(State& s, const Params& params) {
  auto address = pubkey_param(params, 0);
  if (!address) return std::unexpected(address.error());
  auto config = params.config(1);
  if (!config) return std::unexpected(config.error());
  std::uint64_t limit = 1000;
  if (*config) {
    auto given = u64_member(**config, "limit");
    if (!given) return std::unexpected(given.error());
    if (*given) limit = **given;
    if (limit == 0 || limit > 1000) return invalid_params("Invalid limit; max 1000");
  }
  json::array list;
  // Walks the records backwards, so the transaction sent last comes first. The limit counts the
  // entries added and not the records looked at: hidden transactions and those that do not name
  // the address use up none of it.
  for (auto r = s.transactions.rbegin(); r != s.transactions.rend() && list.size() < limit; ++r) {
    if (!s.visible(*r)) continue;
    const auto& keys = r->sent.transaction.message.account_keys;
    if (std::find(keys.begin(), keys.end(), *address) == keys.end()) continue;
    list.push_back(json::object{{"signature", r->sent.signature.to_string()},
                                {"slot", r->sent.slot},
                                {"err", r->sent.err ? *r->sent.err : json::value(nullptr)},
                                {"memo", nullptr},
                                {"blockTime", r->block_time},
                                {"confirmationStatus", "confirmed"}});
  }
  return list;
}

json::value simulation_result(json::value err, const std::vector<std::string>& logs, std::uint64_t units) {
  json::array lines;
  for (const auto& line : logs) lines.push_back(json::string(line));
  return json::object{{"err", std::move(err)},      {"logs", std::move(lines)},
                      {"accounts", nullptr},        {"unitsConsumed", units},
                      {"returnData", nullptr},      {"innerInstructions", nullptr},
                      {"replacementBlockhash", nullptr}};
}

// Falls back to the raw JSON when the value is not a known transaction error, so a message can be
// built for any error.
std::string error_display(const json::value& err) {
  auto error = platform::json::read<ledger::TransactionError>(err);
  return error ? error->display() : to_text(err);
}

// The message has to be built before `err` is moved into the simulation result. The raw error is
// kept under `data`, so a client can read it there instead of parsing the message.
RpcError preflight_failure(json::value err, const std::vector<std::string>& logs, std::uint64_t units) {
  std::string message = fmt::format("Transaction simulation failed: {}", error_display(err));
  return RpcError{-32002, std::move(message), simulation_result(std::move(err), logs, units)};
}

// The checks a node makes of a message's counts and positions before anything runs.
std::optional<std::string> sanitize(const ledger::Transaction& tx) {
  const ledger::Message& m = tx.message;
  const std::string offsets = "invalid transaction: Transaction failed to sanitize accounts offsets correctly";
  const auto& h = m.header;
  const std::size_t keys = m.account_keys.size();
  // The order of the tests matters: the required signatures are compared with the key count before
  // being subtracted from it, so the subtraction cannot wrap. With 5 keys and 2 signers, at most 3
  // unsigned keys may be read-only. At least one signer must be writable, because the first key
  // pays the fee.
  if (h.num_required_signatures == 0 || tx.signatures.size() != h.num_required_signatures ||
      h.num_required_signatures > keys || h.num_readonly_signed_accounts >= h.num_required_signatures ||
      h.num_readonly_unsigned_accounts > keys - h.num_required_signatures) {
    return offsets;
  }
  for (const auto& ix : m.instructions) {
    // Index 0 is the fee payer, which cannot be a program. With these two tests passed, later code
    // such as calls_program and execute can index the keys without checking again.
    if (ix.program_id_index == 0 || ix.program_id_index >= keys) return offsets;
    if (std::any_of(ix.accounts.begin(), ix.accounts.end(), [&](std::uint8_t a) { return a >= keys; })) return offsets;
  }
  std::set<Pubkey> seen(m.account_keys.begin(), m.account_keys.end());
  if (seen.size() != keys) return "invalid transaction: Account loaded twice";
  return std::nullopt;
}

// Must run after sanitize, which ensures there are as many signatures as required signers and no
// more than there are keys; signature i belongs to key i. The first byte names the signature type
// and is skipped for the check, which covers the message bytes as they were decoded. One bad
// signature fails the transaction.
bool signatures_verify(const DecodedTransaction& d) {
  const auto& tx = d.transaction;
  for (std::size_t i = 0; i < tx.signatures.size(); ++i) {
    const auto bytes = tx.signatures[i].bytes();
    if (bytes.size() != ledger::TypedSignature::kEd25519Size || bytes[0] != ledger::TypedSignature::kEd25519Type) {
      return false;
    }
    if (crypto_sign_verify_detached(bytes.data() + 1, d.message_bytes.data(), d.message_bytes.size(),
                                    tx.message.account_keys[i].to_bytes().data()) != 0) {
      return false;
    }
  }
  return true;
}

// A script without a program applies to every transaction. With one, it is enough that a single
// instruction calls it.
bool calls_program(const ledger::Transaction& tx, const std::optional<Pubkey>& program) {
  if (!program) return true;
  return std::any_of(tx.message.instructions.begin(), tx.message.instructions.end(),
                     [&](const auto& ix) { return tx.message.account_keys[ix.program_id_index] == *program; });
}

// The first script of `scripts` that applies to `tx`, used up by one.
std::optional<State::TransactionScript> take_script(std::deque<State::TransactionScript>& scripts,
                                                    const ledger::Transaction& tx) {
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (!calls_program(tx, it->program)) continue;
    // Copied before counting down, because the last use erases the entry. Scripts are tried in the
    // order they are stored, and only the first that applies is used up.
    State::TransactionScript taken = *it;
    if (--it->remaining == 0) scripts.erase(it);
    return taken;
  }
  return std::nullopt;
}

// The checks go from the outside in: decoding, message layout, signatures, duplicates, blockhash,
// scripts, then the preflight. Each relies on the earlier ones. A transaction refused at any step
// is not recorded, so the same bytes can be sent again later.
Answer send_transaction(State& s, const Params& params) {
  auto text = params.string(0, "the transaction");
  if (!text) return std::unexpected(text.error());
  auto config = params.config(1);
  if (!config) return std::unexpected(config.error());
  auto encoding = string_member(*config, "encoding");
  if (!encoding) return std::unexpected(encoding.error());
  auto skip_preflight = bool_member(*config, "skipPreflight");
  if (!skip_preflight) return std::unexpected(skip_preflight.error());

  const std::string_view form = encoding->value_or("base58");
  std::optional<std::vector<std::uint8_t>> wire;
  if (form == "base58") {
    if (auto decoded = ledger::decode_base58(*text)) wire = std::move(*decoded);
  } else if (form == "base64") {
    wire = rpc::decode_base64(*text);
  } else {
    return invalid_params(fmt::format("Invalid params: unsupported encoding: {}. Supported encodings: base58, base64", form));
  }
  if (!wire) return invalid_params(fmt::format("invalid transaction: the text is not {}", form));
  auto decoded = decode_transaction(*wire);
  if (!decoded) return invalid_params(fmt::format("failed to deserialize transaction: {}", decoded.error()));
  const ledger::Transaction& tx = decoded->transaction;
  if (auto problem = sanitize(tx)) return invalid_params(std::move(*problem));
  if (!signatures_verify(*decoded)) {
    return std::unexpected(RpcError{-32003, "Transaction signature verification failure", std::nullopt});
  }
  const ledger::Signature signature = tx.get_signature();
  // Sending a known transaction again just repeats its signature. This comes before the blockhash
  // check, so a resend still succeeds after the blockhash has run out, and it neither runs the
  // transaction twice nor uses up a script.
  if (s.by_signature.contains(signature)) return json::string(signature.to_string());
  if (s.valid_blockhash(tx.message.recent_blockhash) == nullptr) {
    return std::unexpected(preflight_failure(json::string("BlockhashNotFound"), {}, 0));
  }

  // The scripts are taken before the preflight, so a transaction that the preflight then refuses
  // has already used one count of its hold and hide scripts. One transaction can take a script of
  // each kind: it may be held, then land with a scripted error, for instance.
  auto fail = take_script(s.fail_scripts, tx);
  auto hold = take_script(s.hold_scripts, tx);
  std::optional<std::chrono::milliseconds> hide;
  for (auto it = s.hide_scripts.begin(); it != s.hide_scripts.end(); ++it) {
    if (!calls_program(tx, it->program)) continue;
    hide = it->duration;
    if (--it->remaining == 0) s.hide_scripts.erase(it);
    break;
  }
  // The preflight runs against the current accounts and stores nothing. It is left out for a
  // scripted failure, which is meant to land and show its error there. With skipPreflight, a
  // transaction that fails in execution is recorded and lands with its error.
  if (!fail && !skip_preflight->value_or(false)) {
    const auto simulated = ledger_node_detail::execute(tx, s.execution_context());
    if (simulated.err) return std::unexpected(preflight_failure(*simulated.err, simulated.logs, simulated.compute_units));
  }

  State::Record record;
  record.sent.signature = signature;
  record.sent.transaction = tx;
  record.wire = std::move(*wire);
  if (fail) record.scripted_error = fail->error;
  if (hold) {
    // A hold script without a number of polls means the transaction never lands; with a number,
    // that many getTransaction calls answer null first.
    record.held_forever = !hold->polls.has_value();
    record.polls_left = hold->polls.value_or(0);
  }
  // The index must be taken before the push, while the size is still the position the record is
  // about to get. by_signature stores positions and not pointers, so records must not be removed
  // or reordered.
  s.by_signature.emplace(signature, s.transactions.size());
  s.transactions.push_back(std::move(record));
  if (!hold) s.land(s.transactions.back());
  if (hide) s.transactions.back().hidden_until = std::chrono::steady_clock::now() + *hide;
  return json::string(signature.to_string());
}

using Method = Answer (*)(State&, const Params&);

// A name not listed here is answered with "Method not found". The names are matched exactly,
// including case, and a new method needs only the common signature and an entry.
constexpr std::pair<std::string_view, Method> kMethods[] = {
    {"getAccountInfo", &get_account_info},
    {"getBalance", &get_balance},
    {"getBlockHeight", &get_block_height},
    {"getLatestBlockhash", &get_latest_blockhash},
    {"getMultipleAccounts", &get_multiple_accounts},
    {"getProgramAccounts", &get_program_accounts},
    {"getSignaturesForAddress", &get_signatures_for_address},
    {"getTransaction", &get_transaction},
    {"sendTransaction", &send_transaction},
};

// `key` is "result" or "error". Both go out with HTTP status 200, since an RPC error is a normal
// answer at the HTTP level.
HttpServer::Reply json_reply(const json::value& id, const char* key, json::value payload) {
  json::object body;
  body["jsonrpc"] = "2.0";
  body[key] = std::move(payload);
  body["id"] = id;
  return HttpServer::Reply::json(200, to_text(body));
}

HttpServer::Reply error_reply(const json::value& id, const RpcError& e) {
  json::object error{{"code", e.code}, {"message", e.message}};
  if (e.data) error["data"] = *e.data;
  return json_reply(id, "error", std::move(error));
}

// Gives one of three kinds of failure: an RPC error in a normal envelope, a dropped connection
// with no answer, or a plain-text HTTP reply with the scripted status and an optional Retry-After.
HttpServer::Reply failure_reply(const json::value& id, const LedgerNode::Failure& f) {
  using Kind = LedgerNode::Failure::Kind;
  if (f.kind == Kind::rpc_error) return error_reply(id, RpcError{f.code, f.message, f.data});
  HttpServer::Reply reply;
  if (f.kind == Kind::drop) {
    reply.drop = true;
    return reply;
  }
  reply.status = f.status;
  reply.headers.add("Content-Type", "text/plain");
  if (f.retry_after) reply.headers.add("Retry-After", *f.retry_after);
  reply.body = f.body;
  return reply;
}

bool matches(std::string_view script_method, std::string_view method) {
  return script_method == LedgerNode::kAnyMethod || script_method == method;
}

}  // namespace

// Runs a stored transaction and records its outcome. It does not check whether the record has
// landed already, so callers must: a second call would charge the fee and apply the writes again.
// After a return through the expired branch `landed` is still false, which getTransaction tests.
void LedgerNode::State::land(Record& r) {
  const ledger::Transaction& tx = r.sent.transaction;
  // A held transaction lands only while its blockhash may still be used.
  if (valid_blockhash(tx.message.recent_blockhash) == nullptr) {
    r.expired = true;
    return;
  }
  // A scripted error replaces execution entirely: no instruction runs, and only the fee changes an
  // account. With 5000 lamports per signature and 2 signatures, a payer holding 1000000 ends with
  // 990000. A payer that cannot cover the fee is left untouched and no fee is recorded, yet the
  // transaction still lands with the error.
  if (r.scripted_error) {
    const auto balances = [&] {
      std::vector<std::uint64_t> out;
      for (const Pubkey& key : tx.message.account_keys) {
        const LedgerAccount* a = accounts.find(key);
        out.push_back(a ? a->lamports : 0);
      }
      return out;
    };
    // The balances are read once before and once after the fee, in the order of the message's
    // keys, with 0 for an address not in the store.
    r.pre_balances = balances();
    const std::uint64_t fee = lamports_per_signature * tx.signatures.size();
    LedgerAccount* payer = accounts.find(tx.message.account_keys.front());
    if (payer && payer->lamports >= fee) {
      payer->lamports -= fee;
      r.sent.fee = fee;
    }
    r.post_balances = balances();
    r.sent.err = *r.scripted_error;
  } else {
    auto result = ledger_node_detail::execute(tx, execution_context());
    // The writes are applied whether or not the transaction failed, because a failed one still has
    // its fee debit among them.
    for (auto& [key, account] : result.writes) accounts.put(key, std::move(account));
    r.sent.err = std::move(result.err);
    r.sent.fee = result.fee;
    r.sent.logs = std::move(result.logs);
    r.pre_balances = std::move(result.pre_balances);
    r.post_balances = std::move(result.post_balances);
    r.compute_units = result.compute_units;
  }
  // Without a clock every landing is a block of its own.
  r.sent.slot = block_interval ? slot : ++slot;
  r.sent.landed = true;
  r.block_time = now();
  ++landed;
}

HttpServer::Reply LedgerNode::State::handle(const HttpServer::Request& request) {
  // Answered before the lock, so a request with another HTTP method is not listed among the calls
  // and uses up no script.
  if (request.method != "POST") {
    HttpServer::Reply reply;
    reply.status = 405;
    reply.body = "Used HTTP Method is not allowed. POST or OPTIONS is required";
    return reply;
  }
  Call call;
  call.body = request.body;
  call.headers = request.headers;
  boost::system::error_code parse_error;
  json::value body = json::parse(request.body, parse_error);
  // Null when the body is not valid JSON or not an object. Such a call is still recorded, with
  // whatever members could be read, and scripts for any method still apply to it.
  const json::object* envelope = !parse_error && body.is_object() ? &body.as_object() : nullptr;
  if (envelope) {
    if (const json::value* m = envelope->if_contains("method"); m && m->is_string()) call.method = m->as_string();
    if (const json::value* id = envelope->if_contains("id")) call.id = *id;
    if (const json::value* p = envelope->if_contains("params")) call.params = *p;
  }

  HttpServer::Reply reply;
  {
    // One lock covers the scripts and the method itself, so concurrent requests are answered one
    // after another, and a test reading the state under this mutex sees no half-applied
    // transaction.
    std::lock_guard lock(mutex);
    tick();
    calls.push_back(call);

    std::chrono::milliseconds delay{0};
    for (auto it = delays.begin(); it != delays.end(); ++it) {
      if (!matches(it->method, call.method)) continue;
      delay = it->delay;
      // A delay without a count stays for good; one with a count is erased after its last use. As
      // with the holds and failures below, only the first entry matching the method applies to a
      // call.
      if (it->remaining && --*it->remaining == 0) delays.erase(it);
      break;
    }
    std::function<bool()> held;
    for (auto it = answer_holds.begin(); it != answer_holds.end(); ++it) {
      if (!matches(it->method, call.method)) continue;
      // The check keeps its own copy of the gate and does not touch the state, so it can be asked
      // after this function has released the mutex. It answers true until the gate is opened.
      held = [gate = answer_gate] { return !gate->load(); };
      if (--it->remaining == 0) answer_holds.erase(it);
      break;
    }

    std::optional<Failure> failure;
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (!matches(it->method, call.method)) continue;
      failure = it->failure;
      if (--it->remaining == 0) failures.erase(it);
      break;
    }

    // A scripted failure wins over everything else, even a parse error. The method is not run, so
    // a sendTransaction that fails here records no transaction. A body that does not parse has no
    // usable id, so its error carries null.
    if (failure) {
      reply = failure_reply(call.id, *failure);
    } else if (parse_error) {
      reply = error_reply(nullptr, RpcError{-32700, "Parse error", std::nullopt});
    } else if (!envelope || call.method.empty()) {
      reply = error_reply(call.id, RpcError{-32600, "Invalid request", std::nullopt});
    } else {
      const auto* entry = std::find_if(std::begin(kMethods), std::end(kMethods),
                                       [&](const auto& m) { return m.first == call.method; });
      Answer answer;
      if (entry == std::end(kMethods)) {
        answer = std::unexpected(RpcError{-32601, "Method not found", std::nullopt});
      } else if (auto params = Params::of(call.params)) {
        answer = entry->second(*this, *params);
      } else {
        answer = std::unexpected(params.error());
      }
      reply = answer ? json_reply(call.id, "result", std::move(*answer)) : error_reply(call.id, answer.error());
    }
    // Set for every outcome decided above, so scripted failures and invalid requests are delayed
    // and held too. By now the method has run: a held answer to sendTransaction belongs to a
    // transaction already recorded.
    reply.delay = delay;
    reply.held = std::move(held);
  }
  // Signalled after the lock is released, so a woken waiter can take the mutex at once. Each
  // recorded call signals, whatever its answer, so waiters must test their own condition again.
  changed.notify_all();
  return reply;
}

}  // namespace testing
