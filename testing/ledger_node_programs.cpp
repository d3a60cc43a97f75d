/*
 * Runs a transaction against a snapshot view of the node's accounts and reports what it would
 * change. The entry point charges the fee, then gives each instruction to a small model of its
 * program; these read and write through an overlay, so later instructions see earlier writes while
 * the store itself stays untouched. The result carries the changed accounts, balances, logs and
 * error, and the caller has to put the writes into the store. A failed instruction discards the
 * others' changes but keeps the fee.
 */
#include "testing/ledger_node_programs.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <span>

#include "ledger/deposit_forwarder.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/token_instruction.hpp"
#include "ledger/token_state.hpp"
#include "testing/withdrawal_request_account.hpp"

namespace testing::ledger_node_detail {

// index_ maps a key to its position in entries_. The pointer refers into entries_, so it should
// not be held across put or erase.
const LedgerAccount* AccountStore::find(const ledger::Pubkey& key) const {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

LedgerAccount* AccountStore::find(const ledger::Pubkey& key) {
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// A known key is replaced in place and keeps its position; a new one goes to the end, so listing
// order is the order of first insertion.
void AccountStore::put(const ledger::Pubkey& key, LedgerAccount account) {
  if (LedgerAccount* existing = find(key)) {
    *existing = std::move(account);
    return;
  }
  // The size before the append is the position the new entry will take, so this line has to come
  // first.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(account));
}

bool AccountStore::erase(const ledger::Pubkey& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing shifts the entries behind the gap down by one, so their stored positions are stale.
  // With A, B, C at 0, 1, 2, removing A moves B to 0 and C to 1. The whole index is rebuilt, which
  // costs time linear in the number of accounts.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  return true;
}

// Gives {"InstructionError": [0, "InvalidSeeds"]} for index 0, where the index is the
// instruction's place in the message.
boost::json::value instruction_error_json(std::uint8_t index, std::string_view name) {
  return boost::json::object{{"InstructionError", boost::json::array{index, boost::json::string(name)}}};
}

// Here the second element is an object, as in [0, {"Custom": 1}], so clients can tell a program's
// own code from a named error.
boost::json::value instruction_error_json(std::uint8_t index, std::uint32_t custom_code) {
  return boost::json::object{{"InstructionError", boost::json::array{index, boost::json::object{{"Custom", custom_code}}}}};
}

namespace {

using ledger::Pubkey;
using ledger::U256;
using Bytes = std::span<const std::uint8_t>;

// An instruction's failure: a named InstructionError or a program's custom code.
struct Failure {
  std::string name;
  // When set, this decides the reported error and name serves only the log line.
  std::optional<std::uint32_t> custom;
};
using Step = std::expected<void, Failure>;

std::unexpected<Failure> fail(std::string_view name) { return std::unexpected(Failure{std::string(name), {}}); }
std::unexpected<Failure> fail_custom(std::uint32_t code) { return std::unexpected(Failure{"Custom", code}); }
// Carries an unpacking error over into the same two forms, with the custom code taking precedence
// over the name.
std::unexpected<Failure> fail(const ledger::ProgramError& e) {
  if (auto code = e.custom_code()) return fail_custom(*code);
  return fail(e.name());
}

// The accounts a transaction touches, written on a copy of the store.
class Overlay {
 public:
  // Holds a reference, so the store must outlive the overlay. Copying an overlay copies its
  // changes and shares the base.
  explicit Overlay(const AccountStore& base) : base_(base) {}

  const LedgerAccount* find(const Pubkey& key) const {
    // Changed accounts are searched first, so an instruction sees what earlier ones wrote. A
    // linear search is enough for so few entries.
    for (auto& [k, account] : changed_) {
      if (k == key) return &account;
    }
    return base_.find(key);
  }

  // The account to change; an empty system account when there is none yet.
  LedgerAccount& write(const Pubkey& key) {
    // Copies the account in on first use and returns the same copy afterwards, so a key appears
    // once in the changes. The reference lasts only until a later write adds another account,
    // because the vector may then move its elements.
    for (auto& [k, account] : changed_) {
      if (k == key) return account;
    }
    const LedgerAccount* existing = base_.find(key);
    changed_.emplace_back(key, existing ? *existing : LedgerAccount{});
    return changed_.back().second;
  }

  // Callable only on an rvalue, since it empties the overlay; callers compute balances before
  // taking the changes.
  std::vector<std::pair<Pubkey, LedgerAccount>> take() && { return std::move(changed_); }

 private:
  const AccountStore& base_;
  std::vector<std::pair<Pubkey, LedgerAccount>> changed_;  // a handful per transaction
};

// One instruction's accounts with the signer and writable flags the message header gives them.
class InstructionAccounts {
 public:
  InstructionAccounts(const ledger::Message& message, const ledger::CompiledInstruction& instruction)
      : message_(message), instruction_(instruction) {}

  std::size_t size() const { return instruction_.accounts.size(); }
  // Two steps: the instruction holds positions, and the message's key list turns a position into a
  // key. The index i must be below size(), which the handlers check first.
  const Pubkey& key(std::size_t i) const { return message_.account_keys[instruction_.accounts[i]]; }
  bool signer(std::size_t i) const { return instruction_.accounts[i] < message_.header.num_required_signatures; }
  // The message orders keys as writable signers, read-only signers, writable others, read-only
  // others. With 5 keys, 2 signatures, 1 read-only signer and 1 read-only other, positions 0, 2
  // and 3 are writable while 1 and 4 are not.
  bool writable(std::size_t i) const {
    const std::size_t position = instruction_.accounts[i];
    const auto& h = message_.header;
    if (position < h.num_required_signatures) {
      return position < static_cast<std::size_t>(h.num_required_signatures - h.num_readonly_signed_accounts);
    }
    return position < message_.account_keys.size() - h.num_readonly_unsigned_accounts;
  }

 private:
  const ledger::Message& message_;
  const ledger::CompiledInstruction& instruction_;
};

// A system account without data counts as absent even if it has lamports, so an address that was
// merely funded can still be created as a token account or request.
bool holds_account(const LedgerAccount* account) {
  return account != nullptr && (!account->data.empty() || account->owner != ledger::kSystemProgramId);
}

// Reads through the overlay and returns a copy of the base state. Later writes do not change that
// copy, so handlers work out new amounts from the values they loaded. The owner is checked before
// the bytes, which mean nothing under another program.
std::expected<ledger::Account, Failure> load_token_account(const Overlay& state, const Pubkey& key) {
  const LedgerAccount* account = state.find(key);
  if (!holds_account(account)) return fail("UninitializedAccount");
  if (account->owner != ledger::kTokenProgramId) return fail("IncorrectProgramId");
  auto unpacked = ledger::StateWithExtensions<ledger::Account>::unpack(account->data);
  if (!unpacked) return fail(unpacked.error());
  return unpacked->base;
}

std::expected<ledger::Mint, Failure> load_mint(const Overlay& state, const Pubkey& key) {
  const LedgerAccount* account = state.find(key);
  if (!holds_account(account)) return fail("UninitializedAccount");
  if (account->owner != ledger::kTokenProgramId) return fail("IncorrectProgramId");
  auto unpacked = ledger::StateWithExtensions<ledger::Mint>::unpack(account->data);
  if (!unpacked) return fail(unpacked.error());
  return unpacked->base;
}

// Overwrites only the 32 amount bytes and leaves the other fields and any extensions as they were.
// The account must have been loaded as a token account before, since the length is not checked
// here.
void store_token_amount(Overlay& state, const Pubkey& key, const U256& amount) {
  const auto bytes = amount.to_le_bytes();
  std::copy(bytes.begin(), bytes.end(), state.write(key).data.begin() + kTokenAmountOffset);
}

// Adds the 128-bit halves separately. An unsigned sum smaller than an operand has wrapped: low
// halves 2^128 - 1 and 1 give 0 with a carry of 1. The high half can wrap either in the sum or
// when the carry is added, so both are tested; either one means the result needs more than 256
// bits.
std::optional<U256> checked_add(const U256& a, const U256& b) {
  const ledger::Uint128 low = a.low() + b.low();
  const ledger::Uint128 carry = low < a.low() ? 1 : 0;
  const ledger::Uint128 high1 = a.high() + b.high();
  const ledger::Uint128 high = high1 + carry;
  if (high1 < a.high() || high < high1) return std::nullopt;
  return U256::from_halves(low, high);
}

// a - b for a >= b.
U256 subtract(const U256& a, const U256& b) {
  // Taking 1 from 2^128, the low half 0 - 1 wraps to 2^128 - 1 and the high half becomes 1 - 0 - 1
  // = 0.
  const ledger::Uint128 borrow = a.low() < b.low() ? 1 : 0;
  return U256::from_halves(a.low() - b.low(), a.high() - b.high() - borrow);
}

// Expects the accounts source, mint, destination and owner, in that order. The data is one tag
// byte, a 32-byte amount and one byte of decimals, 34 in all. The checks run before any write, and
// their order decides which error a transaction with several faults reports.
Step transfer_checked(const InstructionAccounts& a, Bytes data, Overlay& state) {
  if (data.size() != 34) return fail("InvalidInstructionData");
  if (a.size() < 4) return fail("NotEnoughAccountKeys");
  const U256 amount = U256::from_le_bytes(data.subspan<1, U256::kBytes>());
  const std::uint8_t decimals = data[33];
  const Pubkey& source_key = a.key(0);
  const Pubkey& mint_key = a.key(1);
  const Pubkey& destination_key = a.key(2);

  auto source = load_token_account(state, source_key);
  if (!source) return std::unexpected(source.error());
  auto destination = load_token_account(state, destination_key);
  if (!destination) return std::unexpected(destination.error());
  auto mint = load_mint(state, mint_key);
  if (!mint) return std::unexpected(mint.error());

  if (source->mint != mint_key || destination->mint != mint_key) return fail_custom(token_error::kMintMismatch);
  // The sender states the decimals it assumed, so an amount scaled for another mint is refused
  // instead of moved.
  if (decimals != mint->decimals) return fail_custom(token_error::kMintDecimalsMismatch);
  if (source->state == ledger::AccountState::Frozen || destination->state == ledger::AccountState::Frozen) {
    return fail_custom(token_error::kAccountFrozen);
  }
  // Only the owner can move tokens here; the account's delegate is not consulted.
  if (source->owner != a.key(3)) return fail_custom(token_error::kOwnerMismatch);
  if (!a.signer(3)) return fail("MissingRequiredSignature");
  if (source->amount < amount) return fail_custom(token_error::kInsufficientFunds);
  // A transfer to itself passes the checks but must not reach the two stores. Both balances were
  // loaded beforehand, so sending 4 out of 10 would write 6 and then 14.
  if (source_key == destination_key) return {};
  if (!a.writable(0) || !a.writable(2)) return fail("ReadonlyDataModified");

  // Worked out before either store, so an overflow leaves both balances as they were.
  const auto credited = checked_add(destination->amount, amount);
  if (!credited) return fail_custom(token_error::kOverflow);
  store_token_amount(state, source_key, subtract(source->amount, amount));
  store_token_amount(state, destination_key, *credited);
  return {};
}

Step token_program(const InstructionAccounts& a, Bytes data, Overlay& state) {
  if (data.empty()) return fail("InvalidInstructionData");
  if (data[0] == ledger::TokenInstruction::kTransferChecked) return transfer_checked(a, data, state);
  // Nothing the service sends.
  return fail("InvalidInstructionData");
}

Step create_associated_token_account(const InstructionAccounts& a, Bytes data, Overlay& state) {
  // No data or a single 0 asks for a strict create, a single 1 for the idempotent one.
  if (data.size() > 1 || (data.size() == 1 && data[0] > 1)) return fail("InvalidInstructionData");
  const bool idempotent = data.size() == 1 && data[0] == 1;
  if (a.size() < 6) return fail("NotEnoughAccountKeys");
  if (!a.signer(0)) return fail("MissingRequiredSignature");
  if (a.key(5) != ledger::kTokenProgramId) return fail("IncorrectProgramId");
  const Pubkey& address = a.key(1);
  const Pubkey& wallet = a.key(2);
  const Pubkey& mint_key = a.key(3);
  // The address is derived again from wallet and mint, so an account can be created only at its
  // associated address.
  if (associated_token_address(wallet, mint_key) != address) return fail("InvalidSeeds");

  // An existing account fails the strict form. The idempotent form succeeds without writing,
  // provided it is a token account that still has this wallet and mint; its balance is kept.
  if (holds_account(state.find(address))) {
    if (!idempotent) return fail_custom(kAccountAlreadyInUse);
    auto existing = load_token_account(state, address);
    if (!existing) return std::unexpected(existing.error());
    if (existing->owner != wallet || existing->mint != mint_key) return fail("IllegalOwner");
    return {};
  }
  auto mint = load_mint(state, mint_key);
  if (!mint) return std::unexpected(mint.error());
  if (!a.writable(1)) return fail("ReadonlyDataModified");
  // The overlay returns any system account already at the address, so its lamports survive. None
  // are charged to the payer for the new account.
  LedgerAccount& created = state.write(address);
  created.owner = ledger::kTokenProgramId;
  created.data = token_account_data(mint_key, wallet, 0);
  return {};
}

std::string text_of(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Moves the receiver's whole token balance to the request's token account and opens the request.
Step withdraw(const InstructionAccounts& a, Bytes data, Overlay& state, const ExecutionContext& context,
              std::vector<std::string>& logs) {
  // After the tag byte come the request id at 1 to 32 and the external token address from 37. The
  // bytes at 33 to 36 are not read here; the chain id comes from the registered receiver.
  if (data.size() != 1 + ledger::WithdrawIx::kEncodedLen || data[0] != ledger::kWithdrawTag) {
    return fail("InvalidInstructionData");
  }
  if (a.size() < 11) return fail("NotEnoughAccountKeys");
  const Bytes request_id = data.subspan(1, 32);
  const Bytes external_token_address = data.subspan(37, ledger::WithdrawIx::kExternalTokenAddressLen);

  if (!a.signer(0)) return fail("MissingRequiredSignature");
  // Accounts 7, 8 and 10 are fixed program ids, tested before any address is derived.
  if (a.key(7) != ledger::kTokenProgramId || a.key(8) != ledger::kSystemProgramId ||
      a.key(10) != ledger::kBridgeProgramId) {
    return fail("IncorrectProgramId");
  }
  const Pubkey& receiver_key = a.key(9);
  // The receiver needs to be registered in the context, not to sign. Its entry supplies the chain
  // id and the destination, which the caller therefore cannot choose through the instruction.
  const auto receiver = context.receivers.find(receiver_key);
  if (receiver == context.receivers.end()) {
    logs.push_back(fmt::format("Program log: unknown multichain receiver {}", receiver_key));
    return fail("InvalidAccountData");
  }
  const std::uint32_t chain_id = receiver->second.chain_id;
  if (a.key(6) != operator_address(chain_id)) return fail("InvalidSeeds");

  const Pubkey& mint_key = a.key(3);
  auto mint = load_mint(state, mint_key);
  if (!mint) return std::unexpected(mint.error());

  const Pubkey& receiver_ata = a.key(4);
  // This and the other derived addresses are computed again and compared, which ties the accounts
  // passed in to one receiver, mint and request id.
  if (receiver_ata != associated_token_address(receiver_key, mint_key)) return fail("InvalidSeeds");
  auto source = load_token_account(state, receiver_ata);
  if (!source) return std::unexpected(source.error());

  const Pubkey& request_key = a.key(1);
  if (request_key != withdrawal_request_address(receiver_key, request_id)) return fail("InvalidSeeds");
  // A request id can be used once per receiver: a second withdrawal derives the same address and
  // stops here.
  if (holds_account(state.find(request_key))) return fail("AccountAlreadyInitialized");

  const Pubkey& request_ata = a.key(5);
  if (request_ata != associated_token_address(request_key, mint_key)) return fail("InvalidSeeds");
  // The request's token account must already exist, so a transaction has to create it in an
  // earlier instruction if it is not there yet; the overlay makes that one visible.
  auto destination = load_token_account(state, request_ata);
  if (!destination) return std::unexpected(destination.error());
  if (!a.writable(1) || !a.writable(4) || !a.writable(5)) return fail("ReadonlyDataModified");

  // The instruction names no amount: the full balance is taken, and a balance of zero still opens
  // a request.
  const U256 amount = source->amount;
  const auto credited = checked_add(destination->amount, amount);
  if (!credited) return fail("ArithmeticOverflow");
  store_token_amount(state, receiver_ata, 0);
  store_token_amount(state, request_ata, *credited);

  WithdrawalRequestAccount request;
  request.status = 0;
  request.user = receiver_key;
  request.external_chain_id = chain_id;
  // Both times come from the one context value, so the request lasts exactly withdrawal_validity.
  request.valid_till = context.now + context.withdrawal_validity;
  request.created_at = context.now;
  request.request_id = text_of(request_id);
  request.payer = a.key(0);
  request.unified_mint_map = a.key(2);
  request.mint = mint_key;
  request.external_token_address = text_of(external_token_address);
  // Cut to 128 bytes, the width the accounts file also allows for this field. A shorter
  // destination is kept whole.
  request.destination_address = receiver->second.destination.substr(0, 128);
  request.amount = amount;
  request.fee = 0;
  request.nett_amount = amount;
  const auto bytes = request.encode();

  // Done last, after the token stores, because a further write could move the account this
  // reference points to.
  LedgerAccount& created = state.write(request_key);
  created.owner = ledger::kBridgeProgramId;
  created.data.assign(bytes.begin(), bytes.end());
  return {};
}

// Has to match the dispatch in execute, where the final branch takes whatever is neither of the
// token programs as a forwarder withdrawal. An id added here without a branch there would run as a
// withdrawal.
bool known_program(const Pubkey& id) {
  return id == ledger::kTokenProgramId || id == ledger::kAssociatedTokenProgramId ||
         id == ledger::kDepositForwarderProgramId;
}

}  // namespace

// Needs a message with at least one account key and program indexes inside the key list, as
// neither is checked. Problems found before the fee is taken give an error with no fee and no
// writes; a failure inside an instruction keeps the fee.
ExecutionResult execute(const ledger::Transaction& transaction, const ExecutionContext& context) {
  const ledger::Message& message = transaction.message;
  ExecutionResult result;
  Overlay state(context.accounts);
  // Lists lamports in the order of the message's keys, with 0 for an account that does not exist,
  // so the lists before and after line up.
  const auto balances = [&](const Overlay& view) {
    std::vector<std::uint64_t> out;
    out.reserve(message.account_keys.size());
    for (const Pubkey& key : message.account_keys) {
      const LedgerAccount* account = view.find(key);
      out.push_back(account ? account->lamports : 0);
    }
    return out;
  };
  result.pre_balances = balances(state);

  const Pubkey& fee_payer = message.account_keys.front();
  // Charged per signature: two signatures at 5000 lamports cost 10000. An absent payer counts as
  // having 0, which is enough only for a fee of 0.
  const std::uint64_t fee = context.lamports_per_signature * transaction.signatures.size();
  const LedgerAccount* payer = state.find(fee_payer);
  if ((payer ? payer->lamports : 0) < fee) {
    result.err = boost::json::string("InsufficientFundsForFee");
    result.post_balances = result.pre_balances;
    return result;
  }
  // Looks at the programs of the whole message first, so an unknown one in the last place stops
  // the transaction before the first instruction runs.
  for (const auto& instruction : message.instructions) {
    if (!known_program(message.account_keys[instruction.program_id_index])) {
      result.err = boost::json::string("ProgramAccountNotFound");
      result.post_balances = result.pre_balances;
      return result;
    }
  }
  result.fee = fee;
  // With no fee the payer is not written, so it does not show up among the changes. The copy below
  // must be made after this charge and before the first instruction, as it is what a failure
  // reports.
  if (fee > 0) state.write(fee_payer).lamports -= fee;
  // What stays of a failed transaction: its fee.
  Overlay fee_only = state;

  for (std::size_t i = 0; i < message.instructions.size(); ++i) {
    const auto& instruction = message.instructions[i];
    const Pubkey& program = message.account_keys[instruction.program_id_index];
    const InstructionAccounts accounts(message, instruction);
    result.logs.push_back(fmt::format("Program {} invoke [1]", program));
    result.compute_units += 1000;
    // Starts out as success and is replaced by the handler's result.
    Step step;
    if (program == ledger::kTokenProgramId) {
      step = token_program(accounts, instruction.data, state);
    } else if (program == ledger::kAssociatedTokenProgramId) {
      step = create_associated_token_account(accounts, instruction.data, state);
    } else {
      step = withdraw(accounts, instruction.data, state, context, result.logs);
    }
    if (!step) {
      const auto index = static_cast<std::uint8_t>(i);
      result.logs.push_back(fmt::format("Program {} failed: {}", program, step.error().name));
      // The code and the name use different JSON forms, so the one that is set picks the overload.
      result.err = step.error().custom ? instruction_error_json(index, *step.error().custom)
                                       : instruction_error_json(index, step.error().name);
      // Balances and writes come from the fee-only copy, which drops the changes of earlier
      // instructions that had succeeded. Logs and compute units stay.
      result.post_balances = balances(fee_only);
      result.writes = std::move(fee_only).take();
      return result;
    }
    result.logs.push_back(fmt::format("Program {} success", program));
  }
  // Read before take, which moves the changed accounts out of the overlay.
  result.post_balances = balances(state);
  result.writes = std::move(state).take();
  return result;
}

}  // namespace testing::ledger_node_detail
