#include "common/transaction_execution_request.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include <fmt/format.h>

#include <iterator>

namespace common {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

// A byte as its decimal digits, written at `at`; returns the end. The account data is most of the
// body, one number per byte.
char* put_byte(char* at, std::uint8_t byte) {
  if (byte >= 100) *at++ = static_cast<char>('0' + byte / 100);
  if (byte >= 10) *at++ = static_cast<char>('0' + byte / 10 % 10);
  *at++ = static_cast<char>('0' + byte % 10);
  return at;
}

}  // namespace

std::string_view transaction_execution_type_name(TransactionExecutionType type) noexcept {
  switch (type) {
    case TransactionExecutionType::Swap:
      return "Swap";
    case TransactionExecutionType::Withdrawal:
      return "Withdrawal";
    case TransactionExecutionType::Claim:
      return "Claim";
    case TransactionExecutionType::Sweep:
      return "Sweep";
  }
  return "Withdrawal";
}

std::string TransactionExecutionRequest::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

void TransactionExecutionRequest::write_json(std::string& out) const {
  // Up to four characters per byte of account data, plus the rest.
  out.reserve(out.size() + 256 + 4 * request_account_data.size() + request_account_address.size() +
              (quorix_tx_hash ? quorix_tx_hash->size() : 0));
  auto sink = std::back_inserter(out);

  out += R"({"type":")";
  out += transaction_execution_type_name(type);
  out += R"(","request_account_data":[)";
  {
    // Written in place: room for the longest form, then cut to what was written.
    const std::size_t start = out.size();
    out.resize(start + 4 * request_account_data.size());
    char* const begin = out.data() + start;
    char* at = begin;
    for (std::size_t i = 0; i < request_account_data.size(); ++i) {
      if (i != 0) *at++ = ',';
      at = put_byte(at, request_account_data[i]);
    }
    out.resize(start + static_cast<std::size_t>(at - begin));
  }
  out += R"(],"request_account_address":)";
  append_json_string(out, request_account_address);
  out += R"(,"user_slippage_settings":)";
  if (user_slippage_settings) {
    fmt::format_to(sink, "{}", *user_slippage_settings);
  } else {
    out += "null";
  }
  out += R"(,"quorix_tx_hash":)";
  if (quorix_tx_hash) {
    append_json_string(out, *quorix_tx_hash);
  } else {
    out += "null";
  }
  fmt::format_to(sink, R"(,"absolute_start_time_ms":{})", absolute_start_time_ms);
  out += R"(,"deserialized_execution_data":)";
  if (deserialized_execution_data) {
    out += boost::json::serialize(*deserialized_execution_data);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace common
