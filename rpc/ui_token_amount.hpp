#pragma once

// A token amount as the node reports it in token balances:
//   {"uiAmount": 1.5, "decimals": 6, "amount": "1500000", "uiAmountString": "1.5"}

#include "platform/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace rpc {

struct UiTokenAmount {
  std::optional<double> ui_amount;
  std::uint8_t decimals = 0;
  std::string amount;            // base units, decimal digits
  std::string ui_amount_string;  // scaled by the decimals
};

}  // namespace rpc

template <>
struct platform::json::Record<rpc::UiTokenAmount> {
  using T = rpc::UiTokenAmount;
  static constexpr std::string_view name = "UiTokenAmount";
  static constexpr auto fields = std::tuple{
      field("uiAmount", &T::ui_amount),
      field("decimals", &T::decimals),
      field("amount", &T::amount),
      field("uiAmountString", &T::ui_amount_string),
  };
};
