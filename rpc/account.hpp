#pragma once

#include "ledger/pubkey.hpp"

#include <cstdint>
#include <vector>

namespace rpc {

// A ledger account as the service uses it, decoded from the node's `UiAccount`.
struct Account {
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  ledger::Pubkey owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace rpc
