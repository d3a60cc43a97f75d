/*
 * Keeps an in-memory chain behind an HTTP server and lets a test change, script and read it while
 * requests are served. Requests go to State::handle, and the public methods reach the same State
 * under its mutex, mostly through locked. Chain height moves lazily: code that needs a current
 * slot or blockhash calls tick first, which catches up with the clock and drops expired
 * blockhashes. Scripts are queued in State as entries with a count, and the waiting methods sleep
 * on changed until the recorded calls or landed transactions reach a number.
 */
#include "testing/ledger_node.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "common/bridge_withdrawal_request_pda.hpp"
#include "ledger/deposit_forwarder.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/sha256_hasher.hpp"
#include "ledger/token_state.hpp"
#include "testing/http_server.hpp"
#include "testing/ledger_node_state.hpp"

namespace testing {

using ledger::Pubkey;

LedgerNode::Failure LedgerNode::Failure::http(unsigned status, std::string body) {
  Failure f;
  f.kind = Kind::http_status;
  f.status = status;
  f.body = std::move(body);
  return f;
}

LedgerNode::Failure LedgerNode::Failure::too_many_requests(std::optional<std::string> retry_after) {
  Failure f = http(429, "Too many requests for a specific RPC call");
  f.retry_after = std::move(retry_after);
  return f;
}

LedgerNode::Failure LedgerNode::Failure::rpc_error(std::int64_t code, std::string message,
                                                   std::optional<boost::json::value> data) {
  Failure f;
  f.kind = Kind::rpc_error;
  f.code = code;
  f.message = std::move(message);
  f.data = std::move(data);
  return f;
}

LedgerNode::Failure LedgerNode::Failure::drop() {
  Failure f;
  f.kind = Kind::drop;
  return f;
}

// Issues the first blockhash at once, so the list has a latest entry from the start.
LedgerNode::State::State() { issue_blockhash(); }

// last_valid is inclusive: with a lifetime of 150, a blockhash issued at slot 10 works through
// slot 160 and is dropped at 161.
void LedgerNode::State::issue_blockhash() { blockhashes.push_back({next_blockhash(), slot + kBlockhashLifetime}); }

// The caller must hold the mutex. The height is worked out from the origin instead of being added
// up call by call, so rounding never accumulates: with a 400 ms interval, origin slot 20 and 1000
// ms elapsed, two whole blocks have passed and slot becomes 22. Several blocks passed at once
// yield one new blockhash, not one each, and the slot never moves backwards.
void LedgerNode::State::tick() {
  if (block_interval) {
    const auto elapsed = std::chrono::steady_clock::now() - clock_origin;
    const auto blocks = static_cast<std::uint64_t>(elapsed / *block_interval);
    if (clock_origin_slot + blocks > slot) {
      slot = clock_origin_slot + blocks;
      issue_blockhash();
    }
  }
  // Renewing before erasing keeps the list from ending up empty, which callers rely on when they
  // read blockhashes.back() right after tick.
  if (blockhashes.empty() || blockhashes.back().last_valid < slot) issue_blockhash();
  std::erase_if(blockhashes, [this](const IssuedBlockhash& b) { return b.last_valid < slot; });
}

// The result points into blockhashes, so use it only under the lock and before the list changes.
// The slot is compared again here because an expired entry stays listed until the next tick.
const LedgerNode::State::IssuedBlockhash* LedgerNode::State::valid_blockhash(const ledger::Hash& hash) const {
  for (const auto& b : blockhashes) {
    if (b.hash == hash && slot <= b.last_valid) return &b;
  }
  return nullptr;
}

bool LedgerNode::State::visible(const Record& record) const {
  return record.sent.landed && (!record.hidden_until || std::chrono::steady_clock::now() >= *record.hidden_until);
}

// Wall-clock time for account contents only; block production in tick runs on the steady clock, so
// fixing unix_time does not stop or move the chain.
std::int64_t LedgerNode::State::now() const {
  if (unix_time) return *unix_time;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Hashes a fixed label with a running counter, so successive blockhashes differ without any
// randomness. The counter is written least significant byte first: 258 becomes 02 01 followed by
// six zero bytes.
ledger::Hash LedgerNode::State::next_blockhash() {
  const std::uint64_t n = blockhash_count++;
  std::array<std::uint8_t, 8> counter{};
  for (std::size_t i = 0; i < counter.size(); ++i) counter[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return ledger::hashv({ledger::bytes_of("ledger node blockhash"), counter});
}

ledger_node_detail::ExecutionContext LedgerNode::State::execution_context() const {
  return {accounts, receivers, lamports_per_signature, now(), withdrawal_validity};
}

namespace {

// Runs f with the mutex held. f should work on the State it is given, not through LedgerNode's
// public methods, which would take the mutex again. The auto return type drops references, so
// results leave as values made under the lock.
template <class F>
auto locked(const std::shared_ptr<LedgerNode::State>& state, F&& f) {
  std::lock_guard lock(state->mutex);
  return f(*state);
}

// The wildcard counts only in the first argument, so the script's or the caller's filter goes
// there and the recorded method second.
bool matches(std::string_view script_method, std::string_view method) {
  return script_method == LedgerNode::kAnyMethod || script_method == method;
}

}  // namespace

LedgerNode::LedgerNode() : LedgerNode(0) {}

LedgerNode::LedgerNode(std::uint16_t port) : state_(std::make_shared<State>()) {
  server_ = std::make_unique<HttpServer>(
      [state = state_.get()](const HttpServer::Request& request) { return state->handle(request); }, port);
}

// The server's handler holds a plain pointer to State, so the server is destroyed while state_
// still keeps that object alive. The destructor is defined here because the header only
// forward-declares HttpServer, and unique_ptr needs the complete type to delete it.
LedgerNode::~LedgerNode() { server_.reset(); }

std::uint16_t LedgerNode::port() const { return server_->port(); }

std::string LedgerNode::url() const { return server_->url("/"); }

void LedgerNode::set_account(const Pubkey& address, LedgerAccount account) {
  locked(state_, [&](State& s) { s.accounts.put(address, std::move(account)); });
}

// Copies the account out, since a pointer from find must not be used once the lock is released.
std::optional<LedgerAccount> LedgerNode::account(const Pubkey& address) const {
  return locked(state_, [&](State& s) -> std::optional<LedgerAccount> {
    const LedgerAccount* a = s.accounts.find(address);
    if (!a) return std::nullopt;
    return *a;
  });
}

bool LedgerNode::remove_account(const Pubkey& address) {
  return locked(state_, [&](State& s) { return s.accounts.erase(address); });
}

// There is no rollback: if change throws, the lock is released but edits already made to the
// account stay.
void LedgerNode::update_account(const Pubkey& address, const std::function<void(LedgerAccount&)>& change) {
  locked(state_, [&](State& s) {
    LedgerAccount* a = s.accounts.find(address);
    if (!a) throw std::out_of_range(fmt::format("no account at {}", address));
    change(*a);
  });
}

// An existing account keeps its owner and data and only its balance changes.
void LedgerNode::set_lamports(const Pubkey& address, std::uint64_t lamports) {
  locked(state_, [&](State& s) {
    if (LedgerAccount* a = s.accounts.find(address)) {
      a->lamports = lamports;
    } else {
      s.accounts.put(address, program_account(ledger::kSystemProgramId, {}, lamports));
    }
  });
}

std::uint64_t LedgerNode::lamports(const Pubkey& address) const {
  return locked(state_, [&](State& s) -> std::uint64_t {
    const LedgerAccount* a = s.accounts.find(address);
    return a ? a->lamports : 0;
  });
}

void LedgerNode::add_mint(const Pubkey& address, MintSpec spec) {
  // Must precede mint_data, which encodes the metadata into the account bytes.
  if (spec.metadata) spec.metadata->mint = address;
  set_account(address, program_account(ledger::kTokenProgramId, mint_data(address, spec)));
}

Pubkey LedgerNode::add_token_account(const Pubkey& owner, const Pubkey& mint, const ledger::U256& amount) {
  const Pubkey address = associated_token_address(owner, mint);
  set_token_account(address, owner, mint, amount);
  return address;
}

void LedgerNode::set_token_account(const Pubkey& address, const Pubkey& owner, const Pubkey& mint,
                                   const ledger::U256& amount) {
  set_account(address, program_account(ledger::kTokenProgramId, token_account_data(mint, owner, amount)));
}

// Overwrites only the amount bytes, leaving the other fields and any extensions as they were. The
// owner and unpack checks run before the write, so a refused account is unchanged.
void LedgerNode::set_token_balance(const Pubkey& address, const ledger::U256& amount) {
  update_account(address, [&](LedgerAccount& a) {
    if (a.owner != ledger::kTokenProgramId || !ledger::StateWithExtensions<ledger::Account>::unpack(a.data)) {
      throw std::out_of_range(fmt::format("no token account at {}", address));
    }
    const auto bytes = amount.to_le_bytes();
    std::copy(bytes.begin(), bytes.end(), a.data.begin() + kTokenAmountOffset);
  });
}

// An empty result means a missing account, another owner or data that does not unpack; an existing
// token account with nothing in it gives zero instead.
std::optional<ledger::U256> LedgerNode::token_balance(const Pubkey& address) const {
  return locked(state_, [&](State& s) -> std::optional<ledger::U256> {
    const LedgerAccount* a = s.accounts.find(address);
    if (!a || a->owner != ledger::kTokenProgramId) return std::nullopt;
    auto unpacked = ledger::StateWithExtensions<ledger::Account>::unpack(a->data);
    if (!unpacked) return std::nullopt;
    return unpacked->base.amount;
  });
}

Pubkey LedgerNode::add_chain_config(std::uint32_t chain_id, std::uint16_t withdrawal_fee_cents, std::uint8_t kind) {
  const Pubkey address = chain_config_address(chain_id);
  set_account(address, program_account(ledger::kBridgeProgramId, chain_config_data(chain_id, withdrawal_fee_cents, kind)));
  return address;
}

void LedgerNode::set_withdrawal_request(const Pubkey& address, const WithdrawalRequestAccount& request) {
  const auto bytes = request.encode();
  set_account(address, program_account(ledger::kBridgeProgramId, {bytes.begin(), bytes.end()}));
}

namespace {

// The data size alone decides whether the account counts as a withdrawal request. The caller must
// pass an offset and bytes that fit inside kSize, as the copy does not check them.
void change_request(LedgerAccount& a, const Pubkey& address, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (a.data.size() != common::withdrawal_request_layout::kSize) {
    throw std::out_of_range(fmt::format("no withdrawal request at {}", address));
  }
  std::copy(bytes.begin(), bytes.end(), a.data.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

void LedgerNode::set_withdrawal_request_status(const Pubkey& address, std::uint8_t status) {
  update_account(address, [&](LedgerAccount& a) {
    change_request(a, address, common::withdrawal_request_layout::kStatus, std::span(&status, 1));
  });
}

// Stored little-endian, and shifted as unsigned so that a negative time keeps its two's complement
// bytes. 86400 (0x15180) becomes 80 51 01 and five zero bytes.
void LedgerNode::set_withdrawal_request_valid_till(const Pubkey& address, std::int64_t valid_till) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(valid_till) >> (8 * i));
  }
  update_account(address, [&](LedgerAccount& a) {
    change_request(a, address, common::withdrawal_request_layout::kValidTill, bytes);
  });
}

// The address is a one-way derivation, so the destination and chain are stored beside it for a
// withdraw to look up later.
Pubkey LedgerNode::add_multichain_receiver(const std::string& destination, std::uint32_t chain_id) {
  const Pubkey address = ledger::find_multichain_receiver_address(ledger::kDepositForwarderProgramId, destination, chain_id);
  locked(state_, [&](State& s) { s.receivers[address] = {destination, chain_id}; });
  return address;
}

ledger::Hash LedgerNode::latest_blockhash() const {
  return locked(state_, [](State& s) {
    s.tick();
    return s.blockhashes.back().hash;
  });
}

// Does not raise the slot itself. If the clock makes tick issue a blockhash too, the one returned
// is still the newer, issued after it.
ledger::Hash LedgerNode::advance_blockhash() {
  return locked(state_, [](State& s) {
    s.tick();
    s.issue_blockhash();
    return s.blockhashes.back().hash;
  });
}

// Moves the slot just past the highest last_valid among the earlier blockhashes, then keeps only
// the latest. With earlier limits of 150 and 153 the slot becomes 154; with a single blockhash it
// stays where it is.
void LedgerNode::expire_blockhashes() {
  locked(state_, [](State& s) {
    s.tick();
    // The chain moves past every earlier blockhash's last valid height.
    for (const auto& b : s.blockhashes) {
      if (&b != &s.blockhashes.back()) s.slot = std::max(s.slot, b.last_valid + 1);
    }
    s.blockhashes.erase(s.blockhashes.begin(), s.blockhashes.end() - 1);
    // The jump can pass the latest blockhash's own limit, so that limit is renewed. If two were
    // issued at slot 0, both end at 150; the slot becomes 151 and the survivor then lasts through
    // 301.
    s.blockhashes.back().last_valid = s.slot + kBlockhashLifetime;
    // Restarts the clock at the new slot; counted from the old origin, the height would stand
    // still until elapsed time caught up with the jump.
    if (s.block_interval) {
      s.clock_origin = std::chrono::steady_clock::now();
      s.clock_origin_slot = s.slot;
    }
  });
}

std::uint64_t LedgerNode::slot() const {
  return locked(state_, [](State& s) {
    s.tick();
    return s.slot;
  });
}

// The first tick credits blocks due under the old interval before the origin is reset, so changing
// the interval neither loses nor recounts them. A given interval must be above zero, because tick
// divides by it.
void LedgerNode::set_block_interval(std::optional<std::chrono::milliseconds> interval) {
  locked(state_, [&](State& s) {
    s.tick();
    s.block_interval = interval;
    s.clock_origin = std::chrono::steady_clock::now();
    s.clock_origin_slot = s.slot;
  });
}

void LedgerNode::set_lamports_per_signature(std::uint64_t lamports) {
  locked(state_, [&](State& s) { s.lamports_per_signature = lamports; });
}

void LedgerNode::set_withdrawal_validity(std::chrono::seconds validity) {
  locked(state_, [&](State& s) { s.withdrawal_validity = validity.count(); });
}

void LedgerNode::set_multiple_accounts_limit(std::size_t limit) {
  locked(state_, [&](State& s) { s.max_multiple_accounts = limit; });
}

void LedgerNode::set_unix_time(std::optional<std::int64_t> seconds) {
  locked(state_, [&](State& s) { s.unix_time = seconds; });
}

void LedgerNode::fail_next(std::string_view method, std::size_t count, Failure failure) {
  if (count == 0) return;
  locked(state_, [&](State& s) { s.failures.push_back({std::string(method), count, std::move(failure)}); });
}

// Replaces the delay set under exactly this name; one set for kAnyMethod is a separate entry and
// stays. A zero delay or zero count therefore just removes the old entry, while an unset count
// passes the test and is stored.
void LedgerNode::set_delay(std::string_view method, std::chrono::milliseconds delay, std::optional<std::size_t> count) {
  locked(state_, [&](State& s) {
    std::erase_if(s.delays, [&](const State::Delay& d) { return d.method == method; });
    if (delay.count() > 0 && count != std::size_t{0}) s.delays.push_back({std::string(method), delay, count});
  });
}

void LedgerNode::hold_answers(std::string_view method, std::size_t count) {
  if (count == 0) return;
  locked(state_, [&](State& s) { s.answer_holds.push_back({std::string(method), count}); });
}

// Opens the gate that answers held so far wait on, then installs a new closed one, so later holds
// wait for their own release.
void LedgerNode::release_held_answers() {
  locked(state_, [](State& s) {
    s.answer_gate->store(true);
    s.answer_gate = std::make_shared<std::atomic<bool>>(false);
  });
}

void LedgerNode::fail_next_transactions(boost::json::value error, std::size_t count, std::optional<Pubkey> program) {
  if (count == 0) return;
  locked(state_, [&](State& s) { s.fail_scripts.push_back({program, count, std::move(error), std::nullopt}); });
}

void LedgerNode::hold_next_transactions(std::size_t count, std::optional<std::size_t> polls,
                                        std::optional<Pubkey> program) {
  if (count == 0) return;
  locked(state_, [&](State& s) { s.hold_scripts.push_back({program, count, std::nullopt, polls}); });
}

void LedgerNode::hide_next_transactions(std::size_t count, std::chrono::milliseconds duration,
                                        std::optional<Pubkey> program) {
  if (count == 0) return;
  locked(state_, [&](State& s) { s.hide_scripts.push_back({program, count, duration}); });
}

// tick runs first so that landing starts from the current height. The inner scope frees the mutex
// before notify_all, so woken waiters can take it at once.
void LedgerNode::release_held_transactions() {
  {
    std::lock_guard lock(state_->mutex);
    state_->tick();
    for (auto& record : state_->transactions) {
      if (!record.sent.landed && !record.expired) state_->land(record);
    }
  }
  state_->changed.notify_all();
}

void LedgerNode::refuse_connections() { server_->refuse_connections(); }

void LedgerNode::accept_connections() { server_->accept_connections(); }

void LedgerNode::clear_scripts() {
  locked(state_, [](State& s) {
    s.failures.clear();
    s.delays.clear();
    s.answer_holds.clear();
    s.fail_scripts.clear();
    s.hold_scripts.clear();
    s.hide_scripts.clear();
  });
}

std::vector<LedgerNode::Call> LedgerNode::calls() const {
  return locked(state_, [](State& s) { return s.calls; });
}

std::vector<LedgerNode::Call> LedgerNode::calls(std::string_view method) const {
  return locked(state_, [&](State& s) {
    std::vector<Call> out;
    for (const auto& call : s.calls) {
      if (matches(method, call.method)) out.push_back(call);
    }
    return out;
  });
}

std::size_t LedgerNode::call_count(std::string_view method) const {
  return locked(state_, [&](State& s) {
    return static_cast<std::size_t>(
        std::count_if(s.calls.begin(), s.calls.end(), [&](const Call& c) { return matches(method, c.method); }));
  });
}

// Counts matching calls recorded before the wait as well as new ones. To wait for two more after
// three have arrived, pass 5.
bool LedgerNode::wait_for_calls(std::string_view method, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                                  [&](const Call& c) { return matches(method, c.method); })) >= count;
  });
}

std::vector<LedgerNode::SentTransaction> LedgerNode::transactions() const {
  return locked(state_, [](State& s) {
    std::vector<SentTransaction> out;
    out.reserve(s.transactions.size());
    for (const auto& record : s.transactions) out.push_back(record.sent);
    return out;
  });
}

// by_signature holds positions in transactions, so records must not be removed or reordered
// without updating the map.
std::optional<LedgerNode::SentTransaction> LedgerNode::transaction(const ledger::Signature& signature) const {
  return locked(state_, [&](State& s) -> std::optional<SentTransaction> {
    const auto it = s.by_signature.find(signature);
    if (it == s.by_signature.end()) return std::nullopt;
    return s.transactions[it->second].sent;
  });
}

// Compares with the running total in landed, not with landings since the call, so it returns true
// at once if the total is already reached and false on time-out.
bool LedgerNode::wait_for_landed_transactions(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->landed >= count; });
}

}  // namespace testing
