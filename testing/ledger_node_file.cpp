// The accounts file of the ledger node double (format in ledger_node.hpp).

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "ledger/program_ids.hpp"
#include "rpc/base64.hpp"
#include "testing/ledger_node.hpp"

namespace testing {
namespace {

namespace json = boost::json;
using ledger::Pubkey;
using ledger::U256;
// A value or the text of what is wrong with the file. The text already names the entry and member,
// so callers pass it on unchanged.
template <class T>
using Read = std::expected<T, std::string>;

// Reads the members of one entry; errors name the entry ("mints[0].decimals: ...").
class Entry {
 public:
  // Anything but an object leaves object_ null, and find dereferences it without a test, so check
  // must succeed before a member is read. The entry only points into the parsed JSON, which has to
  // outlive it.
  Entry(const json::value& value, std::string where) : where_(std::move(where)) {
    if (value.is_object()) object_ = &value.as_object();
  }
  Entry(const json::object& object, std::string where) : where_(std::move(where)), object_(&object) {}

  Read<void> check() const {
    if (!object_) return std::unexpected(fmt::format("{}: not an object", where_));
    return {};
  }

  // An explicit null counts as a missing member, so each reader built on this gives both the same
  // default or the same "missing" error.
  const json::value* find(std::string_view key) const {
    const json::value* v = object_->if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }

  // For example, where_ "mints[0]" with key "supply" gives "mints[0].supply: not an amount".
  std::string fail(std::string_view key, std::string_view what) const {
    return fmt::format("{}.{}: {}", where_, key, what);
  }

  // Two layers: the outer one fails on a wrong type, the inner one is empty when the member is
  // absent. Callers have to test both before using the text.
  Read<std::optional<std::string>> text(std::string_view key) const {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return std::unexpected(fail(key, "not a string"));
    return std::string(v->as_string());
  }

  // Only absence is an error here; an empty string counts as present and is returned.
  Read<std::string> required_text(std::string_view key) const {
    auto t = text(key);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::unexpected(fail(key, "missing"));
    return **t;
  }

  // Builds on text, so a wrong JSON type and a text that is no address give different messages,
  // and an absent member stays an empty optional for the caller to fill in.
  Read<std::optional<Pubkey>> key(std::string_view name) const {
    auto t = text(name);
    if (!t) return std::unexpected(t.error());
    if (!*t) return std::nullopt;
    auto k = Pubkey::from_str(**t);
    if (!k) return std::unexpected(fail(name, "not a base58 address"));
    return *k;
  }

  Read<Pubkey> required_key(std::string_view name) const {
    auto k = key(name);
    if (!k) return std::unexpected(k.error());
    if (!*k) return std::unexpected(fail(name, "missing"));
    return **k;
  }

  // An absent member gives the fallback, which is not compared with max. A caller that narrows the
  // result passes the largest value of the narrow type as max, so that the later cast loses
  // nothing: with max 255, 300 fails as "above 255".
  Read<std::uint64_t> u64(std::string_view key, std::uint64_t fallback, std::uint64_t max = UINT64_MAX) const {
    const json::value* v = find(key);
    if (!v) return fallback;
    std::uint64_t n = 0;
    // Boost.JSON parses an integer that fits a signed 64-bit value as int64 and uses uint64 only
    // above that, so ordinary positive numbers come through the second branch. A number with a
    // fraction or exponent is a double and is refused.
    if (v->is_uint64()) {
      n = v->as_uint64();
    } else if (v->is_int64() && v->as_int64() >= 0) {
      n = static_cast<std::uint64_t>(v->as_int64());
    } else {
      return std::unexpected(fail(key, "not an unsigned integer"));
    }
    if (n > max) return std::unexpected(fail(key, fmt::format("above {}", max)));
    return n;
  }

  Read<std::int64_t> i64(std::string_view key) const {
    const json::value* v = find(key);
    if (!v) return 0;
    // A parsed number above INT64_MAX has the uint64 kind and so falls through to the error.
    // Negative values are accepted.
    if (v->is_int64()) return v->as_int64();
    return std::unexpected(fail(key, "not a signed 64-bit integer"));
  }

  // A JSON integer or a decimal text of up to 78 digits.
  Read<U256> amount(std::string_view key) const {
    // Absent means zero. Numbers up to 64 bits can be written plainly; larger ones need the text
    // form, because the JSON parser would turn them into doubles and lose digits.
    const json::value* v = find(key);
    if (!v) return U256();
    if (v->is_uint64()) return U256(v->as_uint64());
    if (v->is_int64() && v->as_int64() >= 0) return U256(static_cast<std::uint64_t>(v->as_int64()));
    if (!v->is_string()) return std::unexpected(fail(key, "not an amount"));
    auto parsed = parse_decimal(v->as_string());
    if (!parsed) return std::unexpected(fail(key, "not a decimal amount below 2^256"));
    return *parsed;
  }

  const std::string& where() const { return where_; }

 private:
  // Multiplies the running value by ten and adds the next digit, over four limbs. For "42" the
  // lowest limb goes 0, 4, then 4 * 10 + 2 = 42. Signs, spaces and an empty text are refused.
  static std::optional<U256> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Four 64-bit limbs, least significant first.
    std::array<std::uint64_t, 4> limbs{};
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      ledger::Uint128 carry = static_cast<std::uint64_t>(c - '0');
      for (auto& limb : limbs) {
        // The widest case is (2^64 - 1) * 10 + 9, which fits 128 bits. The low 64 bits stay in
        // this limb and the rest, at most 9, moves on to the next one.
        const ledger::Uint128 v = static_cast<ledger::Uint128>(limb) * 10 + carry;
        limb = static_cast<std::uint64_t>(v);
        carry = v >> 64;
      }
      // A carry left after the top limb means the value has reached 2^256. Testing after each
      // digit matters, since the next round would start with a new carry and hide the overflow.
      if (carry != 0) return std::nullopt;
    }
    // Joins limb i with the more significant limb above it: half(0) is the low 128 bits, half(2)
    // the high 128 bits.
    const auto half = [&](std::size_t i) {
      return static_cast<ledger::Uint128>(limbs[i + 1]) << 64 | limbs[i];
    };
    return U256::from_halves(half(0), half(2));
  }

  std::string where_;
  const json::object* object_ = nullptr;
};

// The entries of one list member of the file.
template <class F>
Read<void> each(const json::object& file, std::string_view list, F&& load) {
  // A missing or null list is the same as an empty one, so a file names only the lists it needs.
  // Loading stops at the first bad entry; entries before it have already been handed to load.
  const json::value* v = file.if_contains(list);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(fmt::format("{}: not an array", list));
  const json::array& entries = v->as_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry entry(entries[i], fmt::format("{}[{}]", list, i));
    if (auto ok = entry.check(); !ok) return ok;
    if (auto ok = load(entry); !ok) return ok;
  }
  return {};
}

// Declares var as the whole Read, so the value is *var, and leaves the enclosing function or
// lambda on an error. It expands to two statements and therefore needs a braced block around it.
// Inside a lambda the return ends only that entry's load, and each passes the error on.
#define TRY_READ(var, expr)                         \
  auto var = (expr);                                \
  if (!var) return std::unexpected(var.error())

// Leaves the record's mint member unset, as the JSON object is not asked for one. The where text
// is the full path, so errors read like "mints[0].metadata.uri: not a string".
Read<ledger::TokenMetadata> metadata(const json::value& v, const std::string& where) {
  Entry e(v, where);
  if (auto ok = e.check(); !ok) return std::unexpected(ok.error());
  ledger::TokenMetadata m;
  TRY_READ(authority, e.key("update_authority"));
  m.authority = authority->value_or(Pubkey());
  // Absent texts become empty strings, so a metadata object may be given with no members.
  for (auto [key, out] : {std::pair{"name", &m.name}, {"symbol", &m.symbol}, {"uri", &m.uri}}) {
    TRY_READ(text, e.text(key));
    *out = text->value_or("");
  }
  if (const json::value* entries = e.find("entries")) {
    if (!entries->is_array()) return std::unexpected(e.fail("entries", "not an array"));
    // Pairs are two-element arrays, not object members, and are appended in file order. A repeated
    // key is kept as a further pair.
    for (const json::value& pair : entries->as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
          !pair.as_array()[1].is_string()) {
        return std::unexpected(e.fail("entries", "each entry is a [key, value] pair of strings"));
      }
      m.entries.emplace_back(std::string(pair.as_array()[0].as_string()), std::string(pair.as_array()[1].as_string()));
    }
  }
  return m;
}

// Applies the file to the node as it reads, section by section in a fixed order that does not
// depend on the order in the JSON. There is no rollback: on an error the node keeps what was set
// before the bad entry.
Read<void> load(LedgerNode& node, const json::object& file) {
  Entry top(file, "file");
  TRY_READ(fee, top.u64("lamports_per_signature", 5000));
  node.set_lamports_per_signature(*fee);
  // The bound is INT64_MAX, not the default, because the number becomes a signed count of seconds.
  TRY_READ(validity, top.u64("withdrawal_validity_seconds", 86400, INT64_MAX));
  node.set_withdrawal_validity(std::chrono::seconds(*validity));

  if (auto ok = each(file, "native", [&](const Entry& e) -> Read<void> {
        TRY_READ(address, e.required_key("address"));
        TRY_READ(lamports, e.u64("lamports", 0));
        node.set_lamports(*address, *lamports);
        return {};
      });
      !ok) {
    return ok;
  }
  if (auto ok = each(file, "mints", [&](const Entry& e) -> Read<void> {
        TRY_READ(address, e.required_key("address"));
        MintSpec spec;
        // The bound of 255 makes the cast to one byte below exact.
        TRY_READ(decimals, e.u64("decimals", 6, 255));
        spec.decimals = static_cast<std::uint8_t>(*decimals);
        TRY_READ(supply, e.amount("supply"));
        spec.supply = *supply;
        TRY_READ(mint_authority, e.key("mint_authority"));
        spec.mint_authority = *mint_authority;
        TRY_READ(freeze_authority, e.key("freeze_authority"));
        spec.freeze_authority = *freeze_authority;
        if (const json::value* m = e.find("metadata")) {
          TRY_READ(record, metadata(*m, e.where() + ".metadata"));
          spec.metadata = std::move(*record);
        }
        node.add_mint(*address, std::move(spec));
        return {};
      });
      !ok) {
    return ok;
  }
  if (auto ok = each(file, "token_accounts", [&](const Entry& e) -> Read<void> {
        TRY_READ(owner, e.required_key("owner"));
        TRY_READ(mint, e.required_key("mint"));
        TRY_READ(amount, e.amount("amount"));
        TRY_READ(address, e.key("address"));
        // Without an address the account goes to the owner's associated token address for that
        // mint. An explicit address can place a token account elsewhere, for instance a second one
        // for the same owner and mint.
        node.set_token_account(address->value_or(associated_token_address(*owner, *mint)), *owner, *mint, *amount);
        return {};
      });
      !ok) {
    return ok;
  }
  if (auto ok = each(file, "chain_configs", [&](const Entry& e) -> Read<void> {
        TRY_READ(chain_id, e.u64("chain_id", 0, UINT32_MAX));
        TRY_READ(fee_cents, e.u64("withdrawal_fee_cents", 0, UINT16_MAX));
        TRY_READ(kind, e.u64("kind", 0, 255));
        TRY_READ(address, e.key("address"));
        const auto id = static_cast<std::uint32_t>(*chain_id);
        // The account is listed under the bridge program as owner, with zero lamports. Two entries
        // with the same chain id and no address derive the same address, so distinct accounts for
        // one chain need explicit addresses.
        node.set_account(address->value_or(chain_config_address(id)),
                         program_account(ledger::kBridgeProgramId,
                                         chain_config_data(id, static_cast<std::uint16_t>(*fee_cents),
                                                           static_cast<std::uint8_t>(*kind))));
        return {};
      });
      !ok) {
    return ok;
  }
  if (auto ok = each(file, "multichain_receivers", [&](const Entry& e) -> Read<void> {
        TRY_READ(destination, e.required_text("destination"));
        TRY_READ(chain_id, e.u64("chain_id", 0, UINT32_MAX));
        // The receiver must be added first, because the node returns the key that will own the
        // token accounts below. A bad token entry therefore leaves the receiver registered.
        const Pubkey receiver = node.add_multichain_receiver(*destination, static_cast<std::uint32_t>(*chain_id));
        const json::value* tokens = e.find("tokens");
        if (!tokens) return {};
        if (!tokens->is_array()) return std::unexpected(e.fail("tokens", "not an array"));
        for (std::size_t i = 0; i < tokens->as_array().size(); ++i) {
          // Gets its own Entry so that errors name the inner position, such as
          // "multichain_receivers[0].tokens[1].mint: missing".
          Entry token(tokens->as_array()[i], fmt::format("{}.tokens[{}]", e.where(), i));
          if (auto ok = token.check(); !ok) return ok;
          TRY_READ(mint, token.required_key("mint"));
          TRY_READ(amount, token.amount("amount"));
          node.add_token_account(receiver, *mint, *amount);
        }
        return {};
      });
      !ok) {
    return ok;
  }
  if (auto ok = each(file, "withdrawal_requests", [&](const Entry& e) -> Read<void> {
        TRY_READ(address, e.required_key("address"));
        WithdrawalRequestAccount r;
        TRY_READ(status, e.u64("status", 0, 255));
        r.status = static_cast<std::uint8_t>(*status);
        TRY_READ(chain, e.u64("external_chain_id", 0, UINT32_MAX));
        r.external_chain_id = static_cast<std::uint32_t>(*chain);
        // The two times are signed and default to 0; they are stored as given, without comparing
        // one with the other.
        TRY_READ(valid_till, e.i64("valid_till"));
        r.valid_till = *valid_till;
        TRY_READ(created_at, e.i64("created_at"));
        r.created_at = *created_at;
        for (auto [key, out] : {std::pair{"user", &r.user}, {"payer", &r.payer},
                                {"unified_mint_map", &r.unified_mint_map}, {"mint", &r.mint}}) {
          // An absent key becomes the default Pubkey, so the record can be written with only its
          // address given.
          TRY_READ(k, e.key(key));
          *out = k->value_or(Pubkey());
        }
        // The width is the largest length in bytes, not characters: a destination of 128 bytes
        // passes and one of 129 is refused, and a non-ASCII character in UTF-8 uses two or more of
        // them.
        for (auto [key, out, width] :
             {std::tuple{"ext_chain_withdraw_or_claim_tx_hash", &r.ext_chain_withdraw_or_claim_tx_hash, 128},
              {"request_id", &r.request_id, 32},
              {"external_token_address", &r.external_token_address, 128},
              {"destination_address", &r.destination_address, 128}}) {
          TRY_READ(text, e.text(key));
          *out = text->value_or("");
          if (out->size() > static_cast<std::size_t>(width)) {
            return std::unexpected(e.fail(key, fmt::format("longer than {} bytes", width)));
          }
        }
        for (auto [key, out] : {std::pair{"amount", &r.amount}, {"fee", &r.fee}, {"nett_amount", &r.nett_amount}}) {
          // The three amounts are independent: nett_amount is not worked out from amount and fee,
          // so a file that wants them to agree must give them all.
          TRY_READ(value, e.amount(key));
          *out = *value;
        }
        node.set_withdrawal_request(*address, r);
        return {};
      });
      !ok) {
    return ok;
  }
  // The raw form for accounts that have no list of their own: owner and bytes are taken as given,
  // with no check that the data suits the owner.
  return each(file, "accounts", [&](const Entry& e) -> Read<void> {
    TRY_READ(address, e.required_key("address"));
    LedgerAccount account;
    TRY_READ(lamports, e.u64("lamports", 0));
    account.lamports = *lamports;
    TRY_READ(owner, e.key("owner"));
    account.owner = owner->value_or(ledger::kSystemProgramId);
    TRY_READ(data, e.text("data"));
    if (*data) {
      // Absent data leaves the account empty; data that does not decode is an error and not an
      // empty account.
      auto bytes = rpc::decode_base64(**data);
      if (!bytes) return std::unexpected(e.fail("data", "not canonical base64"));
      account.data = std::move(*bytes);
    }
    if (const json::value* executable = e.find("executable")) {
      if (!executable->is_bool()) return std::unexpected(e.fail("executable", "not a boolean"));
      account.executable = executable->as_bool();
    }
    node.set_account(*address, std::move(account));
    return {};
  });
}

#undef TRY_READ

}  // namespace

// The parsed value lives in this function until load returns, which keeps the pointers held by the
// Entry objects valid.
std::expected<void, std::string> LedgerNode::load_accounts_json(std::string_view text) {
  boost::system::error_code ec;
  // Passing ec makes a syntax error come back as a code, which is turned into text here, instead
  // of being thrown.
  const json::value file = json::parse(text, ec);
  if (ec) return std::unexpected(fmt::format("not JSON: {}", ec.message()));
  if (!file.is_object()) return std::unexpected(std::string("the accounts file is not a JSON object"));
  return load(*this, file.as_object());
}

std::expected<void, std::string> LedgerNode::load_accounts_file(const std::string& path) {
  // Binary mode hands the parser the bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = load_accounts_json(text);
  if (!loaded) return std::unexpected(fmt::format("{}: {}", path, loaded.error()));
  return {};
}

}  // namespace testing
