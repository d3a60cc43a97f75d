/*
 * Checks how raw ledger account bytes and stored address strings become a usable withdrawal
 * request. The tests go from the small helpers upward: decoding padded text, parsing a record's
 * two addresses, validating and reading account data, and last fetching an account through the
 * pool, which applies the same validation. Errors are compared by their exact text, since that is
 * what tells a caller which step refused the input.
 */
#include "caldreth/processors/withdrawal_request_account.hpp"
#include "caldreth/tests/claims_support.hpp"
#include "ledger/base58.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using caldreth::WithdrawalRequestRecord;
using caldreth::processors::WithdrawalRequestWithData;
using caldreth::processors::fetch_withdrawal_request_with_data;
using caldreth::processors::fixed_utf8_bytes_to_string;
using caldreth::processors::parse_record_pdas;
using caldreth_test::key;
using caldreth_test::request_bytes;

// One message covers a wrong size, a wrong kind and an unknown status, so the text alone does not
// tell these apart.
constexpr std::string_view kNotARequest = "Failed to deserialize withdrawal request: InvalidAccountData";

// Builds a fixed-width field: the text first, then zero bytes up to width. A text longer than
// width would be cut.
std::vector<std::uint8_t> bytes(std::string_view text, std::size_t width) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.resize(width, 0);
  return out;
}

// The cut at the first zero comes before decoding matters: E2 82 is two bytes of a three-byte
// sequence, and the padding after it leaves it incomplete, so both bytes together become a single
// U+FFFD (EF BF BD). A field with no zero is used to its full 128 bytes.
TEST(FixedUtf8BytesToString, StopsAtTheFirstNulAndReplacesBadBytes) {
  const std::string letters128(128, 'q');
  const struct {
    std::string_view name;
    std::vector<std::uint8_t> field;
    std::string text;
  } cases[] = {
      {"all zero", bytes("", 128), ""},
      {"text then padding", bytes("abc", 128), "abc"},
      {"no zero at all", bytes(letters128, 128), letters128},
      {"text after the first zero is dropped", bytes(std::string_view("ab\0cd", 5), 128), "ab"},
      {"a lone FF", bytes("\xFFx", 128), "\xEF\xBF\xBDx"},
      {"multi-byte text kept", bytes("0x\xC3\xA9\xF0\x9F\x98\x80", 128), "0x\xC3\xA9\xF0\x9F\x98\x80"},
      {"a sequence cut by the padding", bytes("a\xE2\x82", 128), "a\xEF\xBF\xBD"},
      {"empty field", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_utf8_bytes_to_string(c.field), c.text) << c.name;
}

TEST(ParseRecordPdas, ParsesBothAddressesOrNamesTheBadOne) {
  const std::string good_request = key(7).to_string();
  const std::string good_receiver = key(9).to_string();
  // Encodes to valid Base58 but decodes to 31 bytes, one short of an address, so the size check
  // must refuse it.
  const std::vector<std::uint8_t> short_key(31, 5);
  // Base58 has no digit 0 and no capital O. Replacing one character keeps the length, which leaves
  // the alphabet as the sole reason for refusal.
  std::string zero_digit = good_request;
  zero_digit[3] = '0';
  const struct {
    std::string_view name;
    std::string request;
    std::string receiver;
    std::string error;  // empty: both parse
  } cases[] = {
      {"both good", good_request, good_receiver, ""},
      {"request of 45 characters", std::string(45, '2'), good_receiver,
       "Invalid withdrawal_request_pda: String is the wrong size"},
      {"request holding the digit zero", zero_digit, good_receiver,
       "Invalid withdrawal_request_pda: Invalid Base58 string"},
      {"bad request, bad receiver: only the request is named", "", "0", "Invalid withdrawal_request_pda: String is the wrong size"},
      {"receiver of 31 bytes", good_request, ledger::encode_base58(short_key),
       "Invalid multichain_receiver_pda: String is the wrong size"},
      {"receiver not base58", good_request, "O" + good_receiver.substr(1),
       "Invalid multichain_receiver_pda: Invalid Base58 string"},
  };
  for (const auto& c : cases) {
    WithdrawalRequestRecord record;
    record.withdrawal_request_pda = c.request;
    record.multichain_receiver_pda = c.receiver;
    const auto parsed = parse_record_pdas(record);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().to_string();
      // The keys differ (7 and 9), so a swapped pair would fail here: the request comes first, the
      // receiver second.
      EXPECT_EQ(parsed->first, key(7)) << c.name;
      EXPECT_EQ(parsed->second, key(9)) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.name;
    }
  }
}

// Just 672 bytes are accepted, neither more nor fewer. The 673-byte case sets byte 0 to 2 so that
// the size is what it gets wrong. Byte 8 holds the status: 0 and 3 pass, 4 and 255 do not.
TEST(WithdrawalRequestWithData, AcceptsOnlyWithdrawalRequestAccounts) {
  // Takes the data by value, so each case edits its own copy; at() throws on an offset outside the
  // data.
  const auto with = [](std::vector<std::uint8_t> data, std::size_t at, std::uint8_t value) {
    data.at(at) = value;
    return data;
  };
  const auto resized = [](std::vector<std::uint8_t> data, std::size_t size) {
    data.resize(size);
    return data;
  };
  const struct {
    std::string_view name;
    std::vector<std::uint8_t> data;
    bool accepted;
  } cases[] = {
      {"empty", {}, false},
      {"671 bytes", resized(request_bytes(0), 671), false},
      {"673 bytes", with(std::vector<std::uint8_t>(673, 0), 0, 2), false},
      {"kind 1", request_bytes(0, 1), false},
      {"status 4", with(request_bytes(0), 8, 4), false},
      {"status 255", with(request_bytes(0), 8, 255), false},
      {"pending", request_bytes(0), true},
      {"failed", request_bytes(3), true},
  };
  for (const auto& c : cases) {
    auto read = WithdrawalRequestWithData::from_data(c.data);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    if (!read) {
      EXPECT_EQ(read.error().to_string(), kNotARequest) << c.name;
    }
  }
}

TEST(WithdrawalRequestWithData, ReadsTheFieldsAtTheirOffsets) {
  testing::WithdrawalRequestAccount account;
  account.status = 2;
  // Four different bytes make the byte order visible: read the wrong way round, this would be
  // 0x04030201.
  account.external_chain_id = 0x01020304;
  account.valid_till = -2;
  account.mint = key(0x44);
  account.ext_chain_withdraw_or_claim_tx_hash = "0xfeed";
  account.destination_address = "0xd00d";
  const auto encoded = account.encode();
  // Passes a copy, because encoded is compared with the result again below.
  auto read = WithdrawalRequestWithData::from_data({encoded.begin(), encoded.end()});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status(), ledger::RequestStatus::Claimed);
  EXPECT_EQ(read->external_chain_id(), 0x01020304u);
  EXPECT_EQ(read->valid_till(), -2);
  EXPECT_EQ(read->mint(), key(0x44));
  EXPECT_EQ(fixed_utf8_bytes_to_string(read->ext_chain_withdraw_or_claim_tx_hash()), "0xfeed");
  EXPECT_EQ(fixed_utf8_bytes_to_string(read->destination_address()), "0xd00d");
  // The accessor returns the whole field with its padding; trimming is left to
  // fixed_utf8_bytes_to_string.
  EXPECT_EQ(read->destination_address().size(), 128u);
  EXPECT_TRUE(std::equal(read->account().begin(), read->account().end(), encoded.begin()));
  EXPECT_EQ(read->data(), std::vector<std::uint8_t>(encoded.begin(), encoded.end()));
}

class FetchWithdrawalRequest : public caldreth_test::LedgerTest {};

TEST_F(FetchWithdrawalRequest, ReturnsTheCheckedAccountOrTheReadErrorUnchanged) {
  put_request(key(1), request_bytes(3));
  // One byte short of 672, so the account is found but refused.
  put_request(key(2), std::vector<std::uint8_t>(671, 2));
  node.set_account(key(3), testing::program_account(key(0xB1), {}, 1));  // exists, no data

  auto found = run(fetch_withdrawal_request_with_data(pool, key(1)));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->status(), ledger::RequestStatus::Failed);
  EXPECT_EQ(found->data().size(), 672u);

  // An account that exists but is too short or empty gives the deserialization error, not the
  // not-found error.
  for (const auto address : {key(2), key(3)}) {
    auto bad = run(fetch_withdrawal_request_with_data(pool, address));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), kNotARequest);
  }

  // No endpoint has the account: the pool's own error, unchanged.
  auto missing = run(fetch_withdrawal_request_with_data(pool, key(4)));
  ASSERT_FALSE(missing.has_value());
  // Asks the pool directly for the same address, so the expected text need not be written out
  // here.
  auto direct = run(pool.get_account_data(key(4)));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(missing.error().to_string(), direct.error().to_string());
  // Equal text would not prove that the typed cause survived; callers can still look it up with
  // find.
  EXPECT_NE(missing.error().find<common::quorix_rpc_pool::AccountNotFound>(), nullptr);
}

}  // namespace
