/*
 * Turns the configuration structs into JSON parameter objects. Each writer inserts its members in
 * the order wanted on the wire, because boost::json::object keeps insertion order, so moving an
 * assignment changes the text sent. Most optional members pass through optional_json, while the
 * flattened commitment goes through ledger::add_flattened. The account members have one writer,
 * add_members, shared by the account and the program-accounts configurations.
 */
#include "rpc/rpc_config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace rpc {
namespace {

template <class T>
boost::json::value optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  // Tested before the integral branch because bool is an integral type too: there, true would be
  // written as the number 1.
  if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(*value);
  } else if constexpr (std::is_integral_v<T>) {
    // Widening makes a std::uint8_t a plain JSON number. A present 0 is written as 0, which stays
    // distinct from the null of an absent value.
    return boost::json::value(static_cast<std::uint64_t>(*value));
  } else {
    return to_json(*value);
  }
}

}  // namespace

void RpcAccountInfoConfig::add_members(boost::json::object& out) const {
  out["encoding"] = optional_json(encoding);
  out["dataSlice"] = optional_json(data_slice);
  ledger::add_flattened(out, commitment);
  out["minContextSlot"] = optional_json(min_context_slot);
}

boost::json::value to_json(const RpcAccountInfoConfig& config, boost::json::storage_ptr storage) {
  boost::json::object out(std::move(storage));
  out.reserve(4);
  config.add_members(out);
  return out;
}

boost::json::value to_json(const RpcTransactionConfig& config, boost::json::storage_ptr storage) {
  boost::json::object out(std::move(storage));
  out.reserve(3);
  out["encoding"] = optional_json(config.encoding);
  ledger::add_flattened(out, config.commitment);
  out["maxSupportedTransactionVersion"] = optional_json(config.max_supported_transaction_version);
  return out;
}

boost::json::value to_json(const RpcSendTransactionConfig& config, boost::json::storage_ptr storage) {
  boost::json::object out(std::move(storage));
  out.reserve(5);
  out["skipPreflight"] = config.skip_preflight;
  out["preflightCommitment"] = ledger::to_json(config.preflight_commitment);
  out["encoding"] = optional_json(config.encoding);
  out["maxRetries"] = optional_json(config.max_retries);
  out["minContextSlot"] = optional_json(config.min_context_slot);
  return out;
}

boost::json::value to_json(const RpcFilterType& filter, boost::json::storage_ptr storage) {
  struct Writer {
    // A reference is enough, since the Writer lives only for the visit below.
    const boost::json::storage_ptr& storage;

    boost::json::value operator()(const RpcFilterType::DataSize& d) const {
      return boost::json::object({{"dataSize", d.size}}, storage);
    }
    boost::json::value operator()(const RpcFilterType::TokenAccountState&) const {
      return boost::json::string("tokenAccountState", storage);
    }
    boost::json::value operator()(const Memcmp& m) const {
      boost::json::object memcmp(storage);
      memcmp["offset"] = static_cast<std::uint64_t>(m.offset);
      if (const auto* b58 = std::get_if<MemcmpEncodedBytes::Base58>(&m.bytes.form)) {
        memcmp["encoding"] = "base58";
        memcmp["bytes"] = b58->text;
      } else if (const auto* b64 = std::get_if<MemcmpEncodedBytes::Base64>(&m.bytes.form)) {
        memcmp["encoding"] = "base64";
        memcmp["bytes"] = b64->text;
      } else {
        // The third form becomes an array of numbers: offset 32 with bytes 0x01 0xff gives
        // {"memcmp":{"offset":32,"encoding":"bytes","bytes":[1,255]}}.
        const auto& raw = std::get<MemcmpEncodedBytes::Bytes>(m.bytes.form);
        memcmp["encoding"] = "bytes";
        boost::json::array bytes(storage);
        bytes.reserve(raw.bytes.size());
        for (const std::uint8_t b : raw.bytes) bytes.emplace_back(static_cast<std::uint64_t>(b));
        memcmp["bytes"] = std::move(bytes);
      }
      boost::json::object out(storage);
      out.emplace("memcmp", std::move(memcmp));
      return out;
    }
  };
  return std::visit(Writer{storage}, filter.filter);
}

boost::json::value to_json(const RpcProgramAccountsConfig& config, boost::json::storage_ptr storage) {
  // Copied rather than moved, because the filters below are built in the same storage.
  boost::json::object out(storage);
  out.reserve(7);
  // An empty list is written as [], an absent one as null.
  if (config.filters) {
    boost::json::array filters(storage);
    filters.reserve(config.filters->size());
    // Building each filter in the array's own storage lets push_back move it; with different
    // storages boost::json would make a deep copy.
    for (const auto& f : *config.filters) filters.push_back(to_json(f, storage));
    out["filters"] = std::move(filters);
  } else {
    out["filters"] = nullptr;
  }
  // Adds up to four members between "filters" and "withContext", which with the other three makes
  // the 7 reserved.
  config.account_config.add_members(out);
  out["withContext"] = optional_json(config.with_context);
  out["sortResults"] = optional_json(config.sort_results);
  return out;
}

}  // namespace rpc
