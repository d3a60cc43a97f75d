/*
 * Reads both header types through one generic record reader: each Record specialisation pairs JSON
 * keys with the members they fill, and read supplies the type name used in error texts.
 */
#include "ledger/message_json.hpp"

#include "platform/json/json.hpp"

// Both specialisations must stand before the readers below, which would otherwise use the primary
// template.
template <>
struct platform::json::Record<ledger::MessageHeader> {
  static constexpr std::string_view name = "MessageHeader";
  // The order matters for the array form: [2, 0, 1] means two signatures, no read-only signers and
  // one read-only non-signer.
  static constexpr auto fields = std::tuple{
      field("numRequiredSignatures", &ledger::MessageHeader::num_required_signatures),
      field("numReadonlySignedAccounts", &ledger::MessageHeader::num_readonly_signed_accounts),
      field("numReadonlyUnsignedAccounts", &ledger::MessageHeader::num_readonly_unsigned_accounts),
  };
};

template <>
struct platform::json::Record<ledger::MessageHeaderLarge> {
  static constexpr std::string_view name = "MessageHeaderLarge";
  // The member types set the range, so a count of 300 fits here but not in MessageHeader.
  static constexpr auto fields = std::tuple{
      field("numSignedAccounts", &ledger::MessageHeaderLarge::num_signed_accounts),
      field("numReadonlySignedAccounts", &ledger::MessageHeaderLarge::num_readonly_signed_accounts),
      field("numReadonlyUnsignedAccounts", &ledger::MessageHeaderLarge::num_readonly_unsigned_accounts),
  };
};

namespace platform::json {

Result<ledger::MessageHeader> Reader<ledger::MessageHeader>::read(Node node) {
  return read_record<ledger::MessageHeader>(node, Expecting{"struct", Record<ledger::MessageHeader>::name});
}

Result<ledger::MessageHeaderLarge> Reader<ledger::MessageHeaderLarge>::read(Node node) {
  return read_record<ledger::MessageHeaderLarge>(node, Expecting{"struct", Record<ledger::MessageHeaderLarge>::name});
}

}  // namespace platform::json
