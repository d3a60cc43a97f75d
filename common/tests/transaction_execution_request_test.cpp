/*
 * Checks the JSON text that a TransactionExecutionRequest produces, byte for byte where the layout
 * matters and by fragment where one member is under test. Each test builds its own request, sets
 * the fields it needs and calls to_json(), which fills a new string through write_json(). Most
 * expectations work on the raw text, because member order, spacing and escapes would be lost by
 * parsing. One test parses the text back to show that it is valid JSON and that the account bytes
 * survive.
 */
#include "common/transaction_execution_request.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace common {
namespace {

// The three optionals start disengaged and come out as null rather than being left out, so the
// member set stays fixed for readers.
TEST(TransactionExecutionRequest, EmptyRequestWritesEveryMemberInOrderWithNulls) {
  TransactionExecutionRequest request;
  EXPECT_EQ(request.to_json(),
            R"({"type":"Withdrawal","request_account_data":[],"request_account_address":"",)"
            R"("user_slippage_settings":null,"quorix_tx_hash":null,"absolute_start_time_ms":0,)"
            R"("deserialized_execution_data":null})");
}

// The byte values cover each digit count in put_byte: 2 and 0 give one digit, 10 and 99 two, 255
// and 100 three. For 100 the middle digit is 100 / 10 % 10 = 0, which must still be written.
TEST(TransactionExecutionRequest, WithdrawalIntentGolden) {
  boost::json::object data;
  data["status"] = "Pending";
  data["external_chain_id"] = 8453;
  data["amount"] = "1000000";
  data["nett_amount"] = "990000";
  TransactionExecutionRequest request{
      .type = TransactionExecutionType::Withdrawal,
      .request_account_data = {2, 0, 255, 10, 100, 99},
      .request_account_address = "9PtWq3Xr7KmBz5VcHn2JyLf8GdSa4EuTk6NwYqRb5Dz",
      .user_slippage_settings = std::nullopt,
      .quorix_tx_hash = "5Kd9XwQ2mTr7HbZp",
      .absolute_start_time_ms = 1718000000123,
      .deserialized_execution_data = boost::json::value(std::move(data)),
  };
  EXPECT_EQ(request.to_json(),
            R"({"type":"Withdrawal","request_account_data":[2,0,255,10,100,99],)"
            R"("request_account_address":"9PtWq3Xr7KmBz5VcHn2JyLf8GdSa4EuTk6NwYqRb5Dz",)"
            R"("user_slippage_settings":null,"quorix_tx_hash":"5Kd9XwQ2mTr7HbZp",)"
            R"("absolute_start_time_ms":1718000000123,)"
            R"("deserialized_execution_data":{"status":"Pending","external_chain_id":8453,)"
            R"("amount":"1000000","nett_amount":"990000"}})");
}

TEST(TransactionExecutionRequest, TypeNames) {
  // The comma closing each prefix shows that the type is the first member and that the name ends
  // there.
  const std::pair<TransactionExecutionType, std::string_view> cases[] = {
      {TransactionExecutionType::Swap, R"({"type":"Swap",)"},
      {TransactionExecutionType::Withdrawal, R"({"type":"Withdrawal",)"},
      {TransactionExecutionType::Claim, R"({"type":"Claim",)"},
      {TransactionExecutionType::Sweep, R"({"type":"Sweep",)"},
  };
  for (const auto& [type, prefix] : cases) {
    TransactionExecutionRequest request;
    request.type = type;
    EXPECT_TRUE(request.to_json().starts_with(prefix)) << request.to_json();
  }
}

// Covers both limits of each integer type. The 0 case matters because null depends on the optional
// being empty, not on its value.
TEST(TransactionExecutionRequest, IntegersArePlainDecimal) {
  struct Case {
    std::optional<std::int16_t> slippage;
    std::int64_t time;
    std::string_view slippage_text;
    std::string_view time_text;
  };
  const Case cases[] = {
      {-5, -1, R"("user_slippage_settings":-5,)", R"("absolute_start_time_ms":-1,)"},
      {32767, std::numeric_limits<std::int64_t>::max(), R"("user_slippage_settings":32767,)",
       R"("absolute_start_time_ms":9223372036854775807,)"},
      {-32768, std::numeric_limits<std::int64_t>::min(), R"("user_slippage_settings":-32768,)",
       R"("absolute_start_time_ms":-9223372036854775808,)"},
      {0, -86400000, R"("user_slippage_settings":0,)", R"("absolute_start_time_ms":-86400000,)"},
  };
  for (const auto& c : cases) {
    TransactionExecutionRequest request;
    request.user_slippage_settings = c.slippage;
    request.absolute_start_time_ms = c.time;
    const std::string json = request.to_json();
    // The trailing comma in the expected text keeps a longer number from matching.
    EXPECT_NE(json.find(c.slippage_text), std::string::npos) << json;
    EXPECT_NE(json.find(c.time_text), std::string::npos) << json;
  }
}

TEST(TransactionExecutionRequest, TextsAreEscapedAndNonAsciiStaysUtf8) {
  TransactionExecutionRequest request;
  request.request_account_address = "a\"b\\c\nd\x01\x7f";
  request.quorix_tx_hash = "Grüße/σ";
  const std::string json = request.to_json();
  EXPECT_NE(json.find(R"("request_account_address":"a\"b\\c\nd\u0001)" "\x7f" R"(")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("quorix_tx_hash":"Grüße/σ")"), std::string::npos) << json;
}

TEST(TransactionExecutionRequest, ExecutionDataKeepsInsertionOrderAtEveryLevel) {
  boost::json::object inner;
  inner["z"] = 1;
  inner["a"] = nullptr;
  boost::json::object data;
  data["status"] = "Failed";
  data["b"] = boost::json::array{1, "x", false};
  data["a"] = std::move(inner);
  data["nett_amount"] = "0";
  TransactionExecutionRequest request;
  request.deserialized_execution_data = boost::json::value(std::move(data));
  const std::string json = request.to_json();
  // Of the two closing braces, the first ends the execution data and the second the request, so
  // this also proves that nothing follows this member.
  EXPECT_TRUE(json.ends_with(
      R"("deserialized_execution_data":{"status":"Failed","b":[1,"x",false],"a":{"z":1,"a":null},"nett_amount":"0"}})"))
      << json;
}

TEST(TransactionExecutionRequest, FullAccountReadsBackAsOneNumberPerByte) {
  TransactionExecutionRequest request;
  request.request_account_data.resize(672);
  for (std::size_t i = 0; i < request.request_account_data.size(); ++i) {
    // The cast wraps modulo 256, so i = 37 gives 259 - 256 = 3. As 7 is odd, 256 consecutive
    // indexes hit every byte value once, and 672 bytes go through all of them.
    request.request_account_data[i] = static_cast<std::uint8_t>(i * 7);
  }
  const auto parsed = boost::json::parse(request.to_json()).as_object();
  const auto& data = parsed.at("request_account_data").as_array();
  ASSERT_EQ(data.size(), 672u);
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i].as_int64(), static_cast<std::uint8_t>(i * 7)) << i;
  }
  const std::string_view keys[] = {"type",           "request_account_data",   "request_account_address",
                                   "user_slippage_settings", "quorix_tx_hash", "absolute_start_time_ms",
                                   "deserialized_execution_data"};
  // Must stop the test on a mismatch, since the loop below indexes keys once per parsed member and
  // would run past its end.
  ASSERT_EQ(parsed.size(), std::size(keys));
  std::size_t i = 0;
  for (const auto& member : parsed) EXPECT_EQ(member.key(), keys[i++]);
}

// write_json() sizes its buffer from the current end of the string, so text already there must
// survive.
TEST(TransactionExecutionRequest, WriteJsonAppends) {
  TransactionExecutionRequest request;
  std::string out = "prefix:";
  request.write_json(out);
  EXPECT_EQ(out, "prefix:" + request.to_json());
}

}  // namespace
}  // namespace common
