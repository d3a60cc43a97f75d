/*
 * Runs the pool's coroutines against scripted HTTP nodes and checks what comes back: values, exact
 * error texts, error types found inside an error, the JSON each node was sent and the warnings
 * logged. A test scripts its nodes with answers, failures and delays, builds a pool over them and
 * drives one call at a time to its end on the fixture's io_context. A script stays in force until
 * it is replaced and a node's recorded calls add up over a test, so later steps build on earlier
 * ones. Helpers build the account, mint and transaction bytes that the answers carry.
 */
#include "common/quorix_rpc_pool/quorix_rpc_pool.hpp"

#include "ledger/associated_token_account.hpp"
#include "ledger/base58.hpp"
#include "ledger/deposit_forwarder.hpp"
#include "ledger/message.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/token_instruction.hpp"
#include "ledger/token_state.hpp"
#include "platform/http/engine.hpp"
#include "platform/log/log.hpp"
#include "platform/url.hpp"
#include "rpc/base64.hpp"
#include "rpc/tests/scripted_node.hpp"
#include "testing/heap_peak.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <zstd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::quorix_rpc_pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rpc::test::ScriptedNode;
using Reply = ScriptedNode::Reply;

constexpr std::string_view kAddress = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T";
// The same key as kAddress in parsed form: calls take this one, while expected requests and error
// texts are built from the string.
const ledger::Pubkey kPubkey = ledger::Pubkey::from_str(kAddress).value();
// Also serves as a second account address in the batched reads, since an address and a blockhash
// are both 32 bytes in base58.
constexpr std::string_view kBlockhashA = "GHtXQBsoZHVnNFa9YevAzFr17DJjgHXk3ycTKD5xD3Zi";
constexpr std::string_view kBlockhashB = "4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofM";

// The 64-byte Ed25519 secret key of libsodium, derived from a seed of 32 equal bytes. The same
// fill gives the same key on every call, so a test can rebuild a pool's keypair and compare public
// keys.
std::vector<std::uint8_t> keypair_bytes(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  std::vector<std::uint8_t> sk(64);
  // The call must have somewhere to write the public key; it is dropped here because libsodium
  // also keeps it in the second half of the secret key.
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}
// Keys reach the pool as base58 text of all 64 bytes. By convention here fill 1 is the payer and
// fill 2 the subsidy payer.
platform::config::SecretString keypair_text(std::uint8_t fill) {
  return platform::config::SecretString(ledger::encode_base58(keypair_bytes(fill)));
}

// An account as the pool asks for it: "base64+zstd".
std::string account_json(const std::vector<std::uint8_t>& data) {
  // The buffer starts at the worst-case size and is then trimmed to the bytes ZSTD_compress wrote.
  // Empty data still yields a frame that is not empty, so account_json({}) describes an account
  // that exists and holds nothing.
  std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 1));
  return R"({"context":{"slot":1},"value":{"lamports":1,"data":[")" + rpc::encode_base64(frame) +
         R"(","base64+zstd"],"owner":")" + std::string(kAddress) + R"(","executable":false,"rentEpoch":0}})";
}
// The node's way of saying that it does not have the account. Tests keep this apart from
// account_json({}), where the account is there but its data is empty.
const std::string kNoAccount = R"({"context":{"slot":1},"value":null})";

// A token account of the base layout holding `amount`.
std::vector<std::uint8_t> token_account(std::uint64_t amount) {
  std::vector<std::uint8_t> data(ledger::Account::kLen, 0);
  // The low eight bytes of the amount, least significant first, from offset 64. For 1500000
  // (0x16E360) bytes 64, 65 and 66 become 0x60, 0xE3 and 0x16, and the rest stay zero.
  for (int i = 0; i < 8; ++i) data[64 + i] = static_cast<std::uint8_t>(amount >> (8 * i));
  data[132] = 1;  // initialized
  return data;
}

// The warn lines of the pool, without time and level.
class LogCapture {
 public:
  LogCapture() {
    platform::log::Settings settings;
    settings.filter = platform::log::Filter::parse("common::quorix_rpc_pool=warn").filter;
    settings.colours = false;
    // The sink holds a plain pointer to this object, which is why the class can be neither copied
    // nor left installed after its end.
    settings.sink = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    platform::log::install(std::move(settings));
  }
  // Replaces the settings with default ones, so that no later log line reaches a sink whose object
  // is gone.
  ~LogCapture() { platform::log::install(platform::log::Settings{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns the text after the level and target prefix, in the order logged. A line without the
  // prefix is skipped and trailing newlines are cut, so a test can compare a message with an
  // error's to_string() directly.
  std::vector<std::string> messages() const {
    constexpr std::string_view prefix = "WARN common::quorix_rpc_pool: ";
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      const auto at = line.find(prefix);
      if (at == std::string::npos) continue;
      auto message = line.substr(at + prefix.size());
      while (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class PoolTest : public ::testing::Test {
 protected:
  // Turns a coroutine into a plain call: spawns it on the fixture's context, runs the context
  // until it has no work left and hands back the value, or throws again what the coroutine threw.
  // The completion handler writes to locals by reference, which works because run() blocks until
  // the handler has been called.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    // A context whose run() has returned for lack of work is stopped; without the restart the
    // second call in a test would return at once with `out` still empty.
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // The order of `nodes` is the endpoint order, which decides the result in the calls that wait
  // for all endpoints. `max_retries` sets the number of confirmation passes, ten for each unit.
  QuorixRpcPool pool_of(std::vector<ScriptedNode*> nodes, std::uint32_t max_retries = 3) {
    std::vector<std::string> urls;
    for (auto* node : nodes) urls.push_back(node->url());
    return QuorixRpcPool::new_with_subsidy(engine, std::move(urls), max_retries, 1ms, keypair_text(1), keypair_text(2));
  }

  // Signed with the fill 1 key, the same as the pools' payer. Key, blockhash and content are fixed
  // and Ed25519 signatures are deterministic, so each call gives the same signature. One key
  // stands in for source, mint and destination, as the scripted nodes execute nothing.
  ledger::Transaction signed_transaction() {
    const auto payer = ledger::Keypair::from_bytes(keypair_bytes(1)).value();
    const auto blockhash = ledger::Hash::from_str(kBlockhashA).value();
    const auto transfer = ledger::transfer_checked(ledger::kTokenProgramId, kPubkey, kPubkey, kPubkey, payer.pubkey(),
                                                   {}, ledger::U256(5), 6)
                              .value();
    auto tx = ledger::Transaction::new_unsigned(
        ledger::Message::new_with_blockhash(std::span(&transfer, 1), payer.pubkey(), blockhash));
    EXPECT_TRUE(tx.try_sign(ledger::Signers{payer}, blockhash).has_value());
    return tx;
  }

  // Declared before the engine because the engine takes its executor; members are destroyed in
  // reverse order, so the context also outlives the engine and the nodes.
  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  ScriptedNode a;
  ScriptedNode b;
  ScriptedNode c;
};

// A race ends at the first useful answer. In the first half `b` answers at once but without an
// account, which must not end the race, so the data of `c` wins while `a` is still 30 seconds
// away. The second half has `b` fail instead.
TEST_F(PoolTest, ReadsRaceAndCancelTheSlowEndpoint) {
  a.answer("getAccountInfo", account_json({9, 9}), 30s);
  b.answer("getAccountInfo", kNoAccount);
  c.answer("getAccountInfo", account_json({1, 2}));
  const auto pool = pool_of({&a, &b, &c});
  auto data = run(pool.get_account_data(kPubkey));
  ASSERT_TRUE(data.has_value()) << data.error().to_string();
  EXPECT_EQ(*data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(a.server().wait_for_client_closes(1));  // the loser's exchange was abandoned
  // Compared as text, so the order of the fields and the explicit nulls count too. In fmt patterns
  // a doubled brace stands for a single one.
  EXPECT_EQ(a.params_of("getAccountInfo").at(0),
            fmt::format(R"(["{}",{{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}}])",
                        kAddress));

  a.answer("getBalance", R"({"context":{"slot":1},"value":1})", 30s);
  b.fail("getBalance");
  c.answer("getBalance", R"({"context":{"slot":1},"value":77})");
  auto balance = run(pool.get_balance(kPubkey));
  ASSERT_TRUE(balance.has_value()) << balance.error().to_string();
  EXPECT_EQ(*balance, 77U);
  // The count includes the exchange abandoned in the first half, hence 2.
  EXPECT_TRUE(a.server().wait_for_client_closes(2));
}

// Three outcomes that a caller must be able to tell apart: a read that failed, an account that is
// there but empty, and an account that no endpoint has. Only the last carries AccountNotFound as a
// type.
TEST_F(PoolTest, AccountDataFailuresAndMissingAccounts) {
  const LogCapture log;
  const auto pool = pool_of({&a, &b});
  // With one failure and one "no account", the failure is the outcome: the endpoint that failed
  // might have had the account.
  a.fail("getAccountInfo");
  b.answer("getAccountInfo", kNoAccount);
  auto failed = run(pool.get_account_data(kPubkey));
  ASSERT_FALSE(failed.has_value());
  // The raw string uses the delimiter x because the text itself contains a quote followed by a
  // parenthesis, which would end a plain raw string.
  const std::string expected = fmt::format(
      R"x(RPC request failed: Error {{ request: None, kind: RpcError(ForUser("AccountNotFound: pubkey={}: HTTP status server error (500 Internal Server Error) for url ({})")) }})x",
      kAddress, platform::redact_url(a.url()));
  EXPECT_EQ(failed.error().to_string(), expected);
  // Just the failing endpoint is logged, with the same text as the returned error; the answer of
  // `b` that the account is not there is no warning.
  EXPECT_EQ(log.messages(), std::vector<std::string>{expected});

  a.answer("getAccountInfo", kNoAccount);
  // Empty data counts as found and wins over the null of the other endpoint.
  b.answer("getAccountInfo", account_json({}));
  auto empty = run(pool.get_account_data(kPubkey));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  b.answer("getAccountInfo", kNoAccount);
  auto missing = run(pool.get_account_data(kPubkey));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            fmt::format("All RPC endpoints failed to get the account data for account address: {}", kAddress));
  EXPECT_NE(missing.error().find<AccountNotFound>(), nullptr);

  // Nobody was asked, so nobody said the account is absent. The text is the same as for an absent
  // account, but the AccountNotFound type is not there, so callers have to decide by the type and
  // not by the text.
  const auto none = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, keypair_text(1), std::nullopt);
  auto no_endpoint = run(none.get_account_data(kPubkey));
  ASSERT_FALSE(no_endpoint.has_value());
  EXPECT_EQ(no_endpoint.error().to_string(), missing.error().to_string());
  EXPECT_EQ(no_endpoint.error().find<AccountNotFound>(), nullptr);
}

// Accounts read together: one call per endpoint with the addresses in order; the answers merged
// per address as separate reads would end; an answer that does not match the request is that
// endpoint's failure; a node that refuses the method says so by a type.
TEST_F(PoolTest, MultipleAccountsAreReadTogetherAndTheAnswerIsChecked) {
  const LogCapture log;
  const ledger::Pubkey second = ledger::Pubkey::from_str(kBlockhashA).value();
  // Cuts the account object out of a single-account response to use it as one list entry. The
  // search lands on the start of "value":, which is 8 characters long, so adding 8 lands on the
  // object's opening brace. `space` goes in just before the object's own closing brace.
  const auto entry = [](const std::vector<std::uint8_t>& data, std::optional<std::size_t> space) {
    auto value = account_json(data);
    auto object = value.substr(value.find(R"("value":)") + 8);
    object.pop_back();  // the closing brace of the response
    if (space) object.insert(object.size() - 1, fmt::format(R"(,"space":{})", *space));
    return object;
  };
  // Joins the entries into one response. The number of entries is up to the caller, which is how
  // lists that are too short or too long are made.
  const auto answer = [](std::vector<std::string> entries) {
    std::string list;
    for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"context":{"slot":1},"value":[)" + list + "]}";
  };
  const auto read = [&](const QuorixRpcPool& pool) {
    return run(pool.get_multiple_accounts_data({kPubkey, second}));
  };

  // Each endpoint has one of the two: both are found, in the order asked.
  const auto pool = pool_of({&a, &b});
  // The first entry states its size and the size matches. The entry from `b` states none, which is
  // accepted: the size is compared only when the node gives it.
  a.answer("getMultipleAccounts", answer({entry({1, 2}, 2), "null"}));
  b.answer("getMultipleAccounts", answer({"null", entry({3}, std::nullopt)}));
  auto both = read(pool);
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  ASSERT_EQ(both->size(), 2U);
  EXPECT_EQ((*both)[0].value(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ((*both)[1].value(), (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(a.params_of("getMultipleAccounts").at(0),
            fmt::format(R"([["{}","{}"],{{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}}])",
                        kAddress, kBlockhashA));

  // Neither has the second; one answers with the wrong length: the second's error is that failure.
  a.answer("getMultipleAccounts", answer({entry({1, 2}, 2)}));
  // The answer of `a` has 1 entry for 2 addresses, so it counts as a failure of that endpoint. The
  // first account is still found through `b`, while for the second the null from `b` does not
  // outweigh the failure of `a`.
  b.answer("getMultipleAccounts", answer({entry({1, 2}, 2), "null"}));
  auto partial = read(pool);
  ASSERT_TRUE(partial.has_value()) << partial.error().to_string();
  EXPECT_EQ((*partial)[0].value(), (std::vector<std::uint8_t>{1, 2}));
  const std::string wrong_length = fmt::format(
      "getMultipleAccounts answer does not match the request: 1 entries for 2 addresses ({})",
      platform::redact_url(a.url()));
  EXPECT_EQ((*partial)[1].error().to_string(), wrong_length);
  // The first read added nothing to the log: a null entry is an answer and not a fault.
  EXPECT_EQ(log.messages(), std::vector<std::string>{wrong_length});

  // Neither endpoint has it and both answered: as a read of it alone.
  a.answer("getMultipleAccounts", answer({entry({1, 2}, 2), "null"}));
  // `b` still has its script from the read before, so now both lists have the right length and
  // both say null for the second address.
  auto missing = read(pool);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)[1].error().to_string(),
            fmt::format("All RPC endpoints failed to get the account data for account address: {}", kBlockhashA));
  EXPECT_NE((*missing)[1].error().find<AccountNotFound>(), nullptr);

  // One endpoint: an entry of another size than the node gives it, a list of the wrong length, a
  // refusal of the method.
  const auto one = pool_of({&c});
  // Two decoded bytes against a stated size of 3. The null beside it does not rescue the read:
  // with a single endpoint the mismatch fails the whole call and not just that one address.
  c.answer("getMultipleAccounts", answer({entry({1, 2}, 3), "null"}));
  auto sized = read(one);
  ASSERT_FALSE(sized.has_value());
  EXPECT_EQ(sized.error().to_string(),
            fmt::format("getMultipleAccounts answer does not match the request: the entry of {} holds 2 bytes where "
                        "the node says 3 ({})",
                        kAddress, platform::redact_url(c.url())));
  c.answer("getMultipleAccounts", answer({"null", "null", "null"}));
  auto longer = read(one);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().to_string(),
            fmt::format("getMultipleAccounts answer does not match the request: 3 entries for 2 addresses ({})",
                        platform::redact_url(c.url())));
  // A bad answer must not look like a refusal, because a refusal makes the pool stop asking the
  // endpoint for this method.
  EXPECT_EQ(longer.error().find<MethodNotServed>(), nullptr);
  // -32601 is the JSON-RPC code for a method the server does not have; it is what turns into
  // MethodNotServed.
  c.on("getMultipleAccounts", [](const boost::json::value&) { return ScriptedNode::rpc_error(-32601, "Method not found"); });
  auto refused = read(one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find<MethodNotServed>(), nullptr);
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("Method not found"));

  // An endpoint whose URL carries a key: the mismatch names the endpoint without it.
  const std::string keyed = c.url() + "?api-key=hidden-key";
  const auto keyed_pool =
      QuorixRpcPool::new_with_subsidy(engine, std::vector<std::string>{keyed}, 3, 1ms, keypair_text(1), keypair_text(2));
  c.answer("getMultipleAccounts", answer({"null"}));
  auto shown = read(keyed_pool);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().to_string(),
            fmt::format("getMultipleAccounts answer does not match the request: 1 entries for 2 addresses ({})",
                        platform::redact_url(keyed)));
  // Covers the whole captured log, not just the returned error, so the key must not appear in a
  // warning either.
  EXPECT_THAT(log.messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("hidden-key"))));
}

// An endpoint that refuses getMultipleAccounts is said once and not asked for it again; once every
// endpoint is known to refuse it, the pool says the method is not served without a call or a line.
// Its other methods are still asked.
TEST_F(PoolTest, AnEndpointThatRefusesGetMultipleAccountsIsNotAskedForItAgain) {
  const LogCapture log;
  const auto refuse = [](const boost::json::value&) { return ScriptedNode::rpc_error(-32601, "Method not found"); };
  // No entry has data, so the read waits for both endpoints' ends.
  const std::string none = R"({"context":{"slot":1},"value":[null]})";
  const auto pool = pool_of({&a, &b});
  const auto read = [&] { return run(pool.get_multiple_accounts_data({kPubkey})); };
  a.on("getMultipleAccounts", refuse);
  b.answer("getMultipleAccounts", none);

  // `a` refuses on the first round and is left out of the next two, so it ends with 1 call and 1
  // log line, while `b` is asked all 3 times.
  for (int i = 0; i < 3; ++i) {
    auto served = read();
    ASSERT_TRUE(served.has_value()) << served.error().to_string();
  }
  EXPECT_EQ(a.params_of("getMultipleAccounts").size(), 1U);
  EXPECT_EQ(b.params_of("getMultipleAccounts").size(), 3U);
  ASSERT_EQ(log.messages().size(), 1U);
  EXPECT_THAT(log.messages()[0], ::testing::HasSubstr("Method not found"));

  // The second endpoint refuses it too: said once; then nobody is asked.
  b.on("getMultipleAccounts", refuse);
  // The first round brings the call count of `b` from 3 to 4 and adds the second log line. In the
  // other two both endpoints are known to refuse, so counts and log stay as they are and the error
  // still carries MethodNotServed.
  for (int i = 0; i < 3; ++i) {
    auto refused = read();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find<MethodNotServed>(), nullptr);
  }
  EXPECT_EQ(a.params_of("getMultipleAccounts").size(), 1U);
  EXPECT_EQ(b.params_of("getMultipleAccounts").size(), 4U);
  EXPECT_EQ(log.messages().size(), 2U);

  a.answer("getAccountInfo", account_json({7}));
  // The delay gives `a` time to be the one that answers, which shows that refusing one method has
  // not put it out of use for the others.
  b.answer("getAccountInfo", account_json({7}), 50ms);
  auto one = run(pool.get_account_data(kPubkey));
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(a.params_of("getAccountInfo").size(), 1U);

  // What one pool learnt is its own.
  const auto other = pool_of({&a});
  // `a` now serves the method, but `pool` would not find out, as it no longer asks. A new pool has
  // learnt nothing yet, asks `a` and succeeds.
  a.answer("getMultipleAccounts", none);
  EXPECT_TRUE(run(other.get_multiple_accounts_data({kPubkey})).has_value());
}

// Endpoints that fail a batched read differently end it the same way whichever answers last: a
// mismatched answer marks the error only when every endpoint that serves the method gave one (an
// endpoint that refuses the method does not count); any other failure leaves it unmarked.
TEST_F(PoolTest, TheOutcomeOfBatchedReadFailuresDoesNotHangOnWhichEndedLast) {
  // No entries for the one address asked, so the length does not match the request.
  const std::string mismatched = R"({"context":{"slot":1},"value":[]})";
  struct Case {
    std::string name;
    std::function<Reply(const boost::json::value&)> other;
    bool page_fails;  // marked as a mismatch
  };
  const Case cases[] = {
      {"too many inputs", [](const boost::json::value&) { return ScriptedNode::rpc_error(-32602, "Too many inputs provided; max 50"); },
       false},
      {"HTTP 413", [](const boost::json::value&) { return Reply::json(413, "{}"); }, false},
      {"method refused", [](const boost::json::value&) { return ScriptedNode::rpc_error(-32601, "Method not found"); },
       true},
  };
  // Inside this loop `c` is the case and hides the fixture's third node of the same name.
  for (const auto& c : cases) {
    for (const bool mismatch_last : {false, true}) {
      SCOPED_TRACE(c.name + (mismatch_last ? ", the mismatch last" : ", the mismatch first"));
      // Fresh pools: a refusal is remembered by the pool that met it.
      const auto pool = pool_of({&a, &b});
      // Exactly one of the two answers is held back by 100 ms: that of `a` here when the mismatch
      // is to end last, otherwise that of `b` in its handler. The expected outcome is the same in
      // both orders.
      const auto delay = mismatch_last ? 100ms : 0ms;
      a.answer("getMultipleAccounts", mismatched, delay);
      b.on("getMultipleAccounts", [&c, mismatch_last](const boost::json::value& params) {
        auto reply = c.other(params);
        if (!mismatch_last) reply.delay = 100ms;
        return reply;
      });
      auto read = run(pool.get_multiple_accounts_data({kPubkey}));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().find<MismatchedAnswer>() != nullptr, c.page_fails) << read.error().to_string();
      // `a` does serve the method, if badly, so the pool as a whole must not report it as not
      // served, even in the case where `b` refuses it.
      EXPECT_EQ(read.error().find<MethodNotServed>(), nullptr) << read.error().to_string();
      if (c.page_fails) {
        EXPECT_THAT(read.error().to_string(), ::testing::StartsWith("getMultipleAccounts answer does not match"));
      }
    }
  }
}

// A batched read is rate limited only when every endpoint of the pool answered HTTP 429 after its
// client's retries: an endpoint that refuses the method (now or earlier), answers with a list that
// does not match, or fails otherwise may still serve the accounts one at a time. Whichever endpoint
// ends last, the outcome is the same.
TEST_F(PoolTest, ABatchedReadIsRateLimitedOnlyWhenEveryEndpointAnswers429) {
  using Answer = std::function<Reply(const boost::json::value&)>;
  const Answer too_many = [](const boost::json::value&) {
    auto reply = Reply::json(429, "{}");
    // Asks the client to try again at once, so that its five retries do not slow the test down.
    reply.headers.add("retry-after", "0");
    return reply;
  };
  const Answer refused = [](const boost::json::value&) { return ScriptedNode::rpc_error(-32601, "Method not found"); };
  const Answer too_large = [](const boost::json::value&) { return Reply::json(413, "{}"); };
  const Answer mismatched = [](const boost::json::value&) {
    return ScriptedNode::result(R"({"context":{"slot":1},"value":[]})");
  };
  const Answer served = [](const boost::json::value&) {
    return ScriptedNode::result(R"({"context":{"slot":1},"value":[null]})");
  };
  struct Case {
    std::string name;
    std::optional<Answer> other;  // the second endpoint's answer; none: a pool of one endpoint
    bool rate_limited;
    bool refused_earlier = false;  // the second endpoint is known to refuse the method
  };
  // The pool is rate limited only in the first two rows. In each of the others the second endpoint
  // ended in another way, and that alone is enough to drop the mark.
  const Case cases[] = {
      {"one endpoint", std::nullopt, true},
      {"both endpoints", too_many, true},
      {"the other refuses a page this size", too_large, false},
      {"the other refuses the method", refused, false},
      {"the other is known to refuse the method", refused, false, true},
      {"the other cuts the list", mismatched, false},
  };
  for (const auto& c : cases) {
    for (const bool limit_last : {false, true}) {
      // With one endpoint there is no order to vary, so the second round is skipped.
      if (!c.other && limit_last) continue;
      SCOPED_TRACE(c.name + (limit_last ? ", the 429 last" : ", the 429 first"));
      // Fresh pools: a refusal is remembered by the pool that met it.
      const auto pool = c.other ? pool_of({&a, &b}) : pool_of({&a});
      // Teaches this pool that `b` refuses the method. The read itself succeeds because `a` serves
      // it. In the read under test `b` is then not asked, so the 429 is the only fresh failure,
      // and still the read must not count as rate limited.
      if (c.refused_earlier) {
        a.on("getMultipleAccounts", served);
        b.on("getMultipleAccounts", refused);
        ASSERT_TRUE(run(pool.get_multiple_accounts_data({kPubkey})).has_value());
      }
      // Calls from earlier cases are still in the node's record, so the count is taken as a
      // difference.
      const std::size_t a_before = a.params_of("getMultipleAccounts").size();
      a.on("getMultipleAccounts", [&too_many, limit_last](const boost::json::value& params) {
        auto reply = too_many(params);
        // The delay applies to each of the six 429 replies, about 120 ms in total, while the other
        // endpoint answers at once.
        if (limit_last) reply.delay = 20ms;
        return reply;
      });
      if (c.other) {
        b.on("getMultipleAccounts", [&c, limit_last](const boost::json::value& params) {
          auto reply = (*c.other)(params);
          // Long enough for the six undelayed 429 exchanges of `a` to be over before this answer
          // arrives.
          if (!limit_last) reply.delay = 200ms;
          return reply;
        });
      }
      auto read = run(pool.get_multiple_accounts_data({kPubkey}));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().find<RateLimited>() != nullptr, c.rate_limited) << read.error().to_string();
      // A mismatch beside a 429 does not mark the error as mismatched either: not every endpoint
      // that serves the method gave a bad list.
      EXPECT_EQ(read.error().find<MismatchedAnswer>(), nullptr) << read.error().to_string();
      EXPECT_EQ(read.error().find<MethodNotServed>(), nullptr) << read.error().to_string();
      if (c.rate_limited) {
        EXPECT_THAT(read.error().to_string(), ::testing::StartsWith("RPC request failed: "));
        EXPECT_THAT(read.error().to_string(), ::testing::HasSubstr("429"));
      }
      // The client's own retries came first: the first request and five more.
      EXPECT_EQ(a.params_of("getMultipleAccounts").size() - a_before, 6U);
    }
  }
}

// Zero is a statement about the account, so it may come only from answers that say the account is
// absent or empty. A failed read or data that cannot be read must be an error, or a caller would
// take an unknown balance for none.
TEST_F(PoolTest, TokenBalanceIsZeroOnlyForAnAccountThatIsNotThereOrEmpty) {
  const auto pool = pool_of({&a, &b});
  struct Case {
    std::string name;
    std::string a_answer;  // empty: HTTP 500
    std::string b_answer;
    std::string expected;  // "= n" for a balance, else the error text (a prefix)
  };
  // "!!" is not base64. Its error text is the one an absent account gives, yet the balance must be
  // an error and not zero.
  const std::string undecodable = R"({"context":{"slot":1},"value":{"lamports":1,"data":["!!","base64"],"owner":")" +
                                  std::string(kAddress) + R"(","executable":false,"rentEpoch":0}})";
  // The fourth row has 10 bytes, too few for a token account, so the read succeeds and the
  // unpacking fails. In the fifth the empty text makes `a` fail, and that failure outweighs the
  // null from `b`.
  const Case cases[] = {
      {"no endpoint has it", kNoAccount, kNoAccount, "= 0"},
      {"empty data", kNoAccount, account_json({}), "= 0"},
      {"a token account", kNoAccount, account_json(token_account(1500000)), "= 1500000"},
      {"not a token account", account_json(std::vector<std::uint8_t>(10, 0)), kNoAccount,
       "Failed to unpack token account: InvalidAccountData"},
      {"a failed read is no zero", "", kNoAccount, "RPC request failed: "},
      {"data that does not decode is no zero", undecodable, kNoAccount,
       "All RPC endpoints failed to get the account data for account address: "},
  };
  for (const auto& c : cases) {
    // Both nodes are scripted anew for each case, as they would otherwise go on answering as in
    // the case before.
    if (c.a_answer.empty()) {
      a.fail("getAccountInfo");
    } else {
      a.answer("getAccountInfo", c.a_answer);
    }
    b.answer("getAccountInfo", c.b_answer);
    auto balance = run(pool.get_token_account_balance(kPubkey));
    // The prefix "= " marks a row that expects a balance, so one text column serves both kinds of
    // outcome. Errors are compared by their beginning because some go on with an address or a URL.
    if (c.expected.starts_with("= ")) {
      ASSERT_TRUE(balance.has_value()) << c.name << ": " << balance.error().to_string();
      EXPECT_EQ("= " + balance->to_string(), c.expected) << c.name;
    } else {
      ASSERT_FALSE(balance.has_value()) << c.name;
      EXPECT_TRUE(balance.error().to_string().starts_with(c.expected)) << c.name << ": " << balance.error().to_string();
    }
  }
}

TEST_F(PoolTest, BalanceErrors) {
  const auto pool = pool_of({&a, &b});
  // Two different statuses, so that the check below can rely only on the beginning the two error
  // texts share.
  a.fail("getBalance", 404);
  b.fail("getBalance", 500);
  auto failed = run(pool.get_balance(kPubkey));
  ASSERT_FALSE(failed.has_value());
  // The failure that completed last; either may be it.
  EXPECT_TRUE(failed.error().to_string().starts_with("HTTP status ")) << failed.error().to_string();
  // The client's error stays reachable by type inside the pool's error, so a caller can examine
  // the cause without parsing text.
  EXPECT_NE(failed.error().find<rpc::client_error::Error>(), nullptr);

  // With no endpoint there is no failure to pass on, so each method gives its own fixed text.
  const auto none = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, keypair_text(1), std::nullopt);
  EXPECT_EQ(run(none.get_balance(kPubkey)).error().to_string(), "All RPC endpoints failed get_balance");
  EXPECT_EQ(run(none.get_latest_blockhash_simple()).error().to_string(), "All RPC endpoints failed to get latest blockhash");
  EXPECT_EQ(run(none.send_transaction_simple(signed_transaction())).error().to_string(),
            "All RPC endpoints failed to send transaction");
}

// A pool without endpoints has asked nobody: a look-up is an error, never "not there" (a look
// before sending would then send).
TEST_F(PoolTest, LookUpsWithoutEndpointsAreErrors) {
  const auto none = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, keypair_text(1), std::nullopt);
  const auto signature = signed_transaction().get_signature();
  // Both look-ups give the same text, which says that there was no endpoint and not that the
  // transaction was not found.
  const std::string expected = fmt::format("Failed to look up transaction {}: no endpoint", signature);
  const auto found = run(none.find_transaction(signature));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().to_string(), expected);
  const auto fetched = run(none.get_transaction(signature));
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().to_string(), expected);
  EXPECT_FALSE(run(none.get_signatures_for_address(kPubkey)).has_value());
}

// A listing that is megabytes of non-entries fails at its first element, without room made for
// all of it first.
TEST_F(PoolTest, AListingOfNonEntriesFailsWithoutRoomForAllOfIt) {
  // Without the sanitizer there is no heap figure to compare, so the test is skipped rather than
  // passed without a check.
  if (!testing::HeapPeak::supported()) GTEST_SKIP() << "measured only under the address sanitizer";
  constexpr std::size_t kEntries = 1'000'000;
  // Builds [0,0,...] with a million numbers, about 2 MB of text. None of them is an object that
  // could be a listed signature.
  std::string zeros = "[";
  for (std::size_t i = 0; i < kEntries; ++i) zeros += i == 0 ? "0" : ",0";
  zeros += "]";
  a.answer("getSignaturesForAddress", zeros);
  const auto pool = pool_of({&a});
  // Created after the answer text and the pool, so that what is measured is the reading of the
  // answer.
  const testing::HeapPeak peak;
  const auto listed = run(pool.get_signatures_for_address(kPubkey));
  ASSERT_FALSE(listed.has_value());
  // The answer's text and its parsed values are about 24 bytes per entry; room for every entry
  // as a listed signature would be several times that.
  EXPECT_LT(peak.bytes(), 48 * kEntries);
}

// These calls do not race: they wait for every endpoint and then take the first success in the
// order of the list. Here `a` fails and `c` answers before `b`, and still the blockhash of `b` is
// the result.
TEST_F(PoolTest, WaitAllTakesTheFirstSuccessInEndpointOrder) {
  const auto pool = pool_of({&a, &b, &c});
  const auto blockhash = [](std::string_view hash) {
    return R"({"context":{"slot":1},"value":{"blockhash":")" + std::string(hash) + R"(","lastValidBlockHeight":9}})";
  };
  a.fail("getLatestBlockhash");
  b.answer("getLatestBlockhash", blockhash(kBlockhashA), 200ms);  // slower than c, still first in order
  c.answer("getLatestBlockhash", blockhash(kBlockhashB));
  auto hash = run(pool.get_latest_blockhash_simple());
  ASSERT_TRUE(hash.has_value()) << hash.error().to_string();
  EXPECT_EQ(hash->to_string(), kBlockhashA);
  EXPECT_EQ(b.params_of("getLatestBlockhash").at(0), R"([{"commitment":"confirmed"}])");

  const auto tx = signed_transaction();
  // The node's answer is the transaction's own signature as a JSON string, hence the added quotes.
  const std::string own = "\"" + tx.get_signature().to_string() + "\"";
  a.fail("sendTransaction");
  b.answer("sendTransaction", own, 200ms);
  c.answer("sendTransaction", own);
  auto sent = run(pool.send_transaction_simple(tx));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_EQ(*sent, tx.get_signature());
  // Sending goes to all endpoints, and each must have received the same serialized transaction
  // with the same options, including the one that failed.
  for (auto* node : {&a, &b, &c}) {
    EXPECT_EQ(node->params_of("sendTransaction").at(0),
              fmt::format(R"(["{}",{{"skipPreflight":true,"preflightCommitment":"processed","encoding":"base64",)"
                          R"("maxRetries":null,"minContextSlot":null}}])",
                          rpc::encode_base64(tx.serialize().value())));
  }

  // When all fail, the result is a fixed text and not the failure of one of the endpoints.
  for (auto* node : {&a, &b, &c}) node->fail("sendTransaction");
  EXPECT_EQ(run(pool.send_transaction_simple(tx)).error().to_string(), "All RPC endpoints failed to send transaction");
}

TEST_F(PoolTest, ConfirmationPasses) {
  const auto signature = signed_transaction().get_signature();
  // The transaction part is a single zero byte and no real transaction, so a confirmation has to
  // be decided by `meta`. `err` and `status` carry the same outcome in the two forms the node
  // reports it in.
  const auto with_meta = [](std::string err, std::string status) {
    return R"({"slot":1,"transaction":["AA==","base64"],"meta":{"err":)" + err + R"(,"status":)" + status +
           R"(,"fee":5000,"preBalances":[1],"postBalances":[1],"computeUnitsConsumed":0}})";
  };
  const std::string found = with_meta("null", R"({"Ok":null})");
  const std::string failed_on_chain =
      with_meta(R"({"InstructionError":[0,{"Custom":1}]})", R"({"Err":{"InstructionError":[0,{"Custom":1}]}})");

  // Lands on the third pass, on the second endpoint.
  {
    auto pool = pool_of({&a, &b}, 1);
    std::atomic<int> b_calls = 0;
    a.answer("getTransaction", "null");
    b.on("getTransaction", [&](const boost::json::value&) {
      // Calls 1 and 2 answer null and call 3 finds the transaction, which fits into the ten passes
      // that max_retries 1 allows.
      return ScriptedNode::result(++b_calls < 3 ? "null" : found);
    });
    auto confirmed = run(pool.confirm_transaction_simple(signature));
    EXPECT_TRUE(confirmed.has_value()) << confirmed.error().to_string();
    // Each pass asks all endpoints, so `a` was asked three times as well, although it never had
    // the transaction.
    EXPECT_EQ(a.params_of("getTransaction").size(), 3U);
    EXPECT_EQ(a.params_of("getTransaction").at(0),
              fmt::format(R"(["{}",{{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}}])",
                          signature));
  }
  // The first endpoint in order decides, even when the other reports success.
  {
    auto pool = pool_of({&a, &b}, 1);
    // An error on the chain is final and not a reason for another pass. `a` comes first in the
    // list, so the success that `b` reports does not override it.
    a.answer("getTransaction", failed_on_chain);
    b.answer("getTransaction", found);
    auto result = run(pool.confirm_transaction_simple(signature));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "Transaction failed with error: InstructionError(0, Custom(1))");
    // Reachable as a type, so a caller can tell a transaction that failed on the chain from one
    // that was not confirmed in time.
    EXPECT_NE(result.error().find<ledger::TransactionError>(), nullptr);
  }
  // Never lands: max_retries * 10 passes, then the time-out.
  {
    // A new node, because `a` and `b` already have getTransaction calls on record and the count
    // here must start at zero.
    ScriptedNode d;
    auto pool = pool_of({&d}, 1);
    d.answer("getTransaction", "null");
    auto result = run(pool.confirm_transaction_simple(signature));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), fmt::format("Transaction confirmation timed out for signature: {}", signature));
    EXPECT_EQ(d.params_of("getTransaction").size(), 10U);

    // 0 * 10 gives no passes at all: the call ends with the time-out text without asking, and the
    // count stays at 10.
    auto never = pool_of({&d}, 0);
    EXPECT_EQ(run(never.confirm_transaction_simple(signature)).error().to_string(),
              fmt::format("Transaction confirmation timed out for signature: {}", signature));
    EXPECT_EQ(d.params_of("getTransaction").size(), 10U);  // nothing sent
  }
  // A transaction found without a status meta counts as confirmed.
  {
    auto pool = pool_of({&a}, 1);
    // No `meta` means no reported error, and that is taken as success.
    a.answer("getTransaction", R"({"slot":1,"transaction":["AA==","base64"]})");
    EXPECT_TRUE(run(pool.confirm_transaction_simple(signature)).has_value());
  }
}

TEST_F(PoolTest, KeypairsAreDecodedOnce) {
  const auto pool = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, keypair_text(1), keypair_text(2));
  EXPECT_EQ(pool.get_payer().pubkey(), ledger::Keypair::from_bytes(keypair_bytes(1)).value().pubkey());
  ASSERT_NE(pool.get_subsidy_payer(), nullptr);
  EXPECT_EQ(pool.get_subsidy_payer()->pubkey(), ledger::Keypair::from_bytes(keypair_bytes(2)).value().pubkey());
  // Two calls give the same address, so the accessor refers to a keypair the pool keeps and does
  // not decode the text again.
  EXPECT_EQ(&pool.get_payer(), &pool.get_payer());
  ASSERT_NE(pool.get_subsidy_payer_usdc_account(), nullptr);
  EXPECT_EQ(*pool.get_subsidy_payer_usdc_account(),
            QuorixRpcPool::get_associated_token_address(pool.get_subsidy_payer()->pubkey(), kUsdcMint));

  // Without a subsidy key both accessors give a null pointer and crafting a subsidy gives no
  // value, so callers have to check before use.
  const auto without = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, keypair_text(1), std::nullopt);
  EXPECT_EQ(without.get_subsidy_payer(), nullptr);
  EXPECT_EQ(without.get_subsidy_payer_usdc_account(), nullptr);
  EXPECT_FALSE(without.craft_usdc_subsidy_instructions(kPubkey, 1).has_value());

  // A bad text stops the caller of the accessor with the decoding error, never with the text.
  std::string text = "0OIl-secret-text";
  // Building the pool with a bad key does not stop the process; that happens only when the key is
  // asked for.
  const auto bad = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, platform::config::SecretString(std::move(text)), std::nullopt);
  // The move into SecretString must not leave the secret behind in the source string.
  EXPECT_TRUE(text.empty() || text.find("secret") == std::string::npos);
  // The pattern is anchored at both ends, so the process may print this message and nothing else,
  // and so not the key text. A death test runs its statement in a child process, and the tests
  // after it go on.
  EXPECT_DEATH((void)bad.get_payer(), "^keypair text is not base58\n$");
}

TEST_F(PoolTest, DerivationsMatchIndependentVectors) {
  EXPECT_EQ(QuorixRpcPool::get_operator_pda(1).to_string(), "AvMQciTSHcr5PmfJKLe7ufUfnNE2StcUDYGfr4rBdZWZ");
  // 32 characters '0', that is bytes of 0x30 and not zero bytes.
  const std::string id(32, '0');
  const std::vector<std::uint8_t> request_id(id.begin(), id.end());
  EXPECT_EQ(QuorixRpcPool::get_withdrawal_request_pda(ledger::Pubkey{}, request_id).to_string(),
            "FvTPUux7XHHmzXV9HsX5TrMyyisucGCm7kUDiaPoEnbB");
  EXPECT_EQ(QuorixRpcPool::get_associated_token_address(ledger::Pubkey{}, kUsdcMint).to_string(),
            "7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY");

  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  // The chain id as a seed is four bytes with the least significant first, so chain 1 is {1, 0, 0,
  // 0}. The text seed is passed with length 7 to leave out its terminating zero.
  const std::array<std::uint8_t, 4> chain{1, 0, 0, 0};
  EXPECT_EQ(QuorixRpcPool::get_unified_mint_map_pda(1, seed),
            ledger::Pubkey::find_program_address({ledger::Bytes(reinterpret_cast<const std::uint8_t*>("unified"), 7), chain, seed},
                                                 ledger::kUnifiedMintMapProgramId)
                .first);
}

// Compares whole instructions with ones built directly through the ledger functions, so a swapped
// account or a changed argument shows up as a difference. The pool has no endpoints: crafting
// needs no network.
TEST_F(PoolTest, CraftsTheWithdrawAndTheSubsidy) {
  const auto pool = QuorixRpcPool::new_with_subsidy(engine, {}, 3, 1ms, keypair_text(1), keypair_text(2));
  const ledger::Pubkey payer = pool.get_payer().pubkey();
  const ledger::Pubkey subsidy = pool.get_subsidy_payer()->pubkey();

  MultichainWithdrawParams params;
  params.destination = "0xabc";
  params.chain_id = 1;
  params.receiver = ledger::Pubkey{};
  params.mint = kUsdcMint;
  params.unified_mint_map = kPubkey;
  params.unified_mint_map_seed.fill(5);
  const std::string id(32, '0');
  params.request_id.assign(id.begin(), id.end());
  // Six characters more than fit. The expected arguments below are built from 64, so the pool has
  // to cut the text and not refuse it.
  params.external_token_address = std::string(70, 'x');
  params.mint_origin_chain_id = 9;
  const auto [instructions, withdrawal_request] = pool.craft_multichain_withdraw_instructions(params);
  // The same address as in the derivation test, since the receiver and the request id are the
  // same.
  EXPECT_EQ(withdrawal_request.to_string(), "FvTPUux7XHHmzXV9HsX5TrMyyisucGCm7kUDiaPoEnbB");
  ASSERT_EQ(instructions.size(), 2U);
  // Comes first because the withdraw that follows uses the token account created here, which
  // belongs to the withdrawal request. The idempotent form does not fail if the account is already
  // there.
  EXPECT_EQ(instructions[0],
            ledger::create_associated_token_account_idempotent(payer, withdrawal_request, kUsdcMint, ledger::kTokenProgramId));
  ledger::WithdrawIx args;
  args.request_id.fill('0');
  args.mint_origin_chain_id = 9;
  args.external_token_address = ledger::WithdrawIx::pad_external_token_address(std::string(64, 'x'));
  args.unified_mint_map_seed.fill(5);
  // The two associated accounts belong to the default key, which is the receiver here, and to the
  // withdrawal request. The fixed address is the one get_operator_pda(1) gives.
  EXPECT_EQ(instructions[1],
            ledger::withdraw(ledger::kDepositForwarderProgramId, payer, withdrawal_request, kPubkey, kUsdcMint,
                             QuorixRpcPool::get_associated_token_address(ledger::Pubkey{}, kUsdcMint),
                             QuorixRpcPool::get_associated_token_address(withdrawal_request, kUsdcMint),
                             ledger::Pubkey::from_str("AvMQciTSHcr5PmfJKLe7ufUfnNE2StcUDYGfr4rBdZWZ").value(),
                             ledger::kTokenProgramId, "0xabc", 1, ledger::kBridgeProgramId, args));

  // Two keys take part: the payer funds the creation of the recipient's token account, and the
  // subsidy key is the source and authority of the transfer. With 6 decimals, 1500000 is 1.5 USDC.
  const auto subsidy_instructions = pool.craft_usdc_subsidy_instructions(kPubkey, 1500000);
  ASSERT_TRUE(subsidy_instructions.has_value());
  const auto& [list, mint, amount] = *subsidy_instructions;
  EXPECT_EQ(mint, "5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx");
  EXPECT_EQ(amount, 1500000U);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0], ledger::create_associated_token_account_idempotent(payer, kPubkey, kUsdcMint, ledger::kTokenProgramId));
  EXPECT_EQ(list[1], ledger::transfer_checked(ledger::kTokenProgramId,
                                              QuorixRpcPool::get_associated_token_address(subsidy, kUsdcMint), kUsdcMint,
                                              QuorixRpcPool::get_associated_token_address(kPubkey, kUsdcMint), subsidy, {},
                                              ledger::U256(1500000), 6)
                         .value());

  // The withdrawal-request address is derived before the id's length is checked: an id longer
  // than a seed stops in the derivation.
  const std::pair<std::size_t, const char*> wrong_lengths[] = {
      {31, "^request_id must be 32 bytes\n$"},
      {0, "^request_id must be 32 bytes\n$"},
      {33, "^Unable to find a viable program address bump seed\n$"},
      {64, "^Unable to find a viable program address bump seed\n$"},
  };
  for (const auto& [length, message] : wrong_lengths) {
    SCOPED_TRACE(length);
    params.request_id.assign(length, 'a');
    EXPECT_DEATH((void)pool.craft_multichain_withdraw_instructions(params), message);
  }
}

// An extended mint whose extension area holds a metadata pointer and then `entries` as token
// metadata, with `extra` bytes after the record.
std::vector<std::uint8_t> mint_with_metadata(const std::vector<std::pair<std::string, std::string>>& entries,
                                             bool authorities = true, std::size_t extra = 0) {
  // The base part is filled up to the length of a token account, and one byte for the account type
  // follows it; the extension area starts after that byte.
  std::vector<std::uint8_t> data(ledger::Account::kLen + 1, 0);
  // Each authority is a tag followed by a 32-byte key: the mint authority from byte 0 and the
  // freeze authority from byte 70. With `authorities` false the tags stay zero, which reads as no
  // authority.
  if (authorities) {
    data[0] = 1;
    std::fill(data.begin() + 4, data.begin() + 36, 3);
    data[70] = 1;
    std::fill(data.begin() + 74, data.begin() + 106, 4);
  }
  std::fill(data.begin() + 36, data.begin() + 68, 0xff);  // the largest supply
  data[68] = 6;
  data[69] = 1;
  data[ledger::Account::kLen] = ledger::Mint::kAccountType;
  // 72 bytes precede the metadata record. They are left zero and the metadata is still read, so
  // their content does not matter to the reader, only that they are there.
  data.resize(data.size() + 72, 0);
  const auto put_u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Text is a 4-byte length, least significant byte first, and then the characters without a
  // terminator: "TKN" becomes 3, 0, 0, 0, 'T', 'K', 'N'.
  const auto put_text = [&](std::string_view t) {
    put_u32(static_cast<std::uint32_t>(t.size()));
    data.insert(data.end(), t.begin(), t.end());
  };
  data.resize(data.size() + 64, 0);  // update authority and mint
  put_text("Token");
  put_text("TKN");
  put_text("https://x");
  // The number of entries comes before the key and value pairs, so an empty list is still written
  // as four zero bytes.
  put_u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    put_text(k);
    put_text(v);
  }
  data.resize(data.size() + extra, 0);
  return data;
}

TEST(TokenMetadata, FindsTheOriginAndReportsEachFault) {
  // "+007" is read as the number 7, and the token address is then looked up under "7", the number
  // written out again. Both keys occur twice and the first one wins: the chain is 7 and not 8, the
  // address "abc" and not "second".
  auto ok = QuorixRpcPool::try_deserialize_token_metadata(
      mint_with_metadata({{"derived_from", "+007"}, {"7", "abc"}, {"7", "second"}, {"derived_from", "8"}}), "MintText");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->origin_chain_id, 7U);
  EXPECT_EQ(ok->origin_token_address, "abc");
  EXPECT_EQ(ok->mint_address, "MintText");
  EXPECT_EQ(ok->name, "Token");
  EXPECT_EQ(ok->symbol, "TKN");
  EXPECT_EQ(ok->uri, "https://x");
  // Duplicates are kept in the returned list; they matter only to the look-up.
  EXPECT_EQ(ok->entries.size(), 4U);
  EXPECT_EQ(ok->decimals, 6);
  // 2^256 - 1 in decimal, from the 32 bytes of 0xff. The supply is given as text, as no built-in
  // integer type could hold it.
  EXPECT_EQ(ok->supply, "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(ok->mint_authority, ledger::Pubkey(std::array<std::uint8_t, 32>{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                                             3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3})
                                    .to_string());
  EXPECT_TRUE(ok->freeze_authority.has_value());

  auto bare = QuorixRpcPool::try_deserialize_token_metadata(mint_with_metadata({{"derived_from", "1"}, {"1", "x"}}, false), "m");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->mint_authority.has_value());
  EXPECT_FALSE(bare->freeze_authority.has_value());

  auto short_area = mint_with_metadata({});
  // One byte less than the 72 that precede the record.
  short_area.resize(ledger::Account::kLen + 1 + 71);
  auto no_extensions = mint_with_metadata({});
  // Cut back to a plain mint: the base part can be unpacked, but there is no extension area.
  no_extensions.resize(ledger::Mint::kLen);
  struct Case {
    std::vector<std::uint8_t> data;
    std::string error;
  };
  // Ordered by how far the reading gets: the base part, the extension area, the record (one byte
  // left over is a fault), then the origin. Keys are case-sensitive. The number must fit 32 bits,
  // so 4294967296 is one too many, and a sign alone or a trailing space is refused. In the last
  // row the key "007" does not match, because the look-up uses "7".
  const Case cases[] = {
      {std::vector<std::uint8_t>(10, 0), "Failed to unpack mint data"},
      {no_extensions, "Invalid metadata extension data"},
      {short_area, "Invalid metadata extension data"},
      {mint_with_metadata({{"derived_from", "1"}, {"1", "x"}}, true, 1), "Failed to get metadata"},
      {mint_with_metadata({{"Derived_From", "1"}, {"1", "x"}}), "Missing 'derived_from' in metadata"},
      {mint_with_metadata({{"derived_from", "4294967296"}}), "Invalid 'derived_from' value in metadata"},
      {mint_with_metadata({{"derived_from", "-1"}}), "Invalid 'derived_from' value in metadata"},
      {mint_with_metadata({{"derived_from", ""}}), "Invalid 'derived_from' value in metadata"},
      {mint_with_metadata({{"derived_from", "+"}}), "Invalid 'derived_from' value in metadata"},
      {mint_with_metadata({{"derived_from", "7 "}}), "Invalid 'derived_from' value in metadata"},
      {mint_with_metadata({{"derived_from", "7"}, {"007", "x"}}), "Missing '7' in metadata"},
  };
  for (const auto& c : cases) {
    auto result = QuorixRpcPool::try_deserialize_token_metadata(c.data, "m");
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
  }
  // The largest 32-bit value is still accepted, the counterpart of the row with 4294967296.
  EXPECT_TRUE(QuorixRpcPool::try_deserialize_token_metadata(mint_with_metadata({{"derived_from", "4294967295"}, {"4294967295", "y"}}), "m")
                  .has_value());
}

}  // namespace
}  // namespace common::quorix_rpc_pool
