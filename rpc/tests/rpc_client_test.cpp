/*
 * Runs the RPC client against a scripted node and checks both directions: the JSON parameters the
 * node records and the values or error texts the client builds from its replies. A test scripts a
 * reply with answer, fail or on, passes a client coroutine to run, which blocks until it has
 * finished, and then looks at the result and at params_of. The reply has to be scripted before
 * run, because the request goes out inside it. Each test gets a fresh fixture, so indexes into
 * params_of count the requests of that test alone. The config tests need no node, and the last
 * test also captures log lines.
 */
#include "rpc/rpc_client.hpp"

#include "ledger/base58.hpp"
#include "ledger/keypair.hpp"
#include "ledger/message.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/token_instruction.hpp"
#include "platform/http/engine.hpp"
#include "platform/log/log.hpp"
#include "platform/url.hpp"
#include "rpc/base64.hpp"
#include "rpc/tests/scripted_node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>
#include <sodium.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedNode;

// Serves as account address, owner and token account alike, so a test that has to tell these roles
// apart must replace one of them. kPubkey is parsed once, during static initialisation.
constexpr std::string_view kAddress = "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T";
const ledger::Pubkey kPubkey = ledger::Pubkey::from_str(kAddress).value();
constexpr std::string_view kBlockhash = "GHtXQBsoZHVnNFa9YevAzFr17DJjgHXk3ycTKD5xD3Zi";

// Builds the same Ed25519 key pair whenever the fill byte is the same, because the 32-byte seed is
// that byte repeated. Different fill bytes therefore stand for different payers. The 64-byte
// secret key already contains the public half, so pk is needed just as an output buffer.
ledger::Keypair keypair_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return ledger::Keypair::from_bytes(sk).value();
}

// Signs one token transfer with the payer as both authority and fee payer, which leaves a single
// signature to supply. Key, message and blockhash are fixed and Ed25519 signing is deterministic,
// so two calls with the same payer give the same signature. Tests rely on that when they compare
// signatures.
ledger::Transaction signed_transaction(const ledger::Keypair& payer) {
  const auto blockhash = ledger::Hash::from_str(kBlockhash).value();
  const auto transfer = ledger::transfer_checked(ledger::kTokenProgramId, kPubkey, kPubkey, kPubkey, payer.pubkey(), {},
                                                 ledger::U256(5), 6)
                            .value();
  auto tx = ledger::Transaction::new_unsigned(
      ledger::Message::new_with_blockhash(std::span(&transfer, 1), payer.pubkey(), blockhash));
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(tx.try_sign(ledger::Signers{payer}, blockhash).has_value());
  return tx;
}

RpcSendTransactionConfig skip_preflight() {
  RpcSendTransactionConfig config;
  config.skip_preflight = true;
  return config;
}

// Reduces a result to one comparable string, so a failed comparison prints the whole debug text of
// the error. A success gives "ok" without its value, so this suits cases where an error is
// expected.
template <class T>
std::string describe(const ClientResult<T>& result) {
  if (result) return "ok";
  return "err " + result.error().debug();
}

class RpcClientTest : public ::testing::Test {
 protected:
  // Turns an asynchronous client call into a blocking one: it spawns the coroutine on the
  // fixture's context, runs the context until no work is left, and hands back the value or
  // rethrows. The completion handler captures the locals by reference, which holds because run
  // does not return before the handler has been called.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failure;
    // The handler receives a value even when the coroutine threw, but that one is just a
    // placeholder. It is stored when there is no exception, so out stays empty on failure.
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) out.emplace(std::move(value));
    });
    // A context that has run out of work counts as stopped, and a further run would return at
    // once. Without the restart, the second call in a test would leave out empty. The coroutine
    // spawned above stays queued across it.
    context.restart();
    context.run();
    // Has to come before out is read, as out is empty in this case. gtest then reports the
    // original exception.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // Members are built from top to bottom and destroyed in reverse. The engine takes its executor
  // from context, and the client's initialiser uses both engine and node.url(), so client has to
  // stay last.
  asio::io_context context;
  platform::http::Engine engine{context.get_executor()};
  ScriptedNode node;
  // The Confirmed level is what the tests expect to see as "commitment":"confirmed" in requests
  // where the caller gave no level of its own.
  RpcClient client = RpcClient::new_with_timeout_and_commitment(
      engine, node.url(), 10s, ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed});
};

// Compares serialized text, so the order of members counts as well as their values. An unset
// option is written as null, with commitment as the exception: its key disappears. The
// preflightCommitment of the send config is a separate key and does become null.
TEST(RpcConfig, WritesMembersInOrderWithNullsAndALeftOutCommitment) {
  using ledger::CommitmentConfig;
  using ledger::CommitmentLevel;
  const CommitmentConfig confirmed{CommitmentLevel::Confirmed};
  struct Case {
    boost::json::value written;
    std::string expected;
  };
  RpcProgramAccountsConfig programs;
  // Covers the filter shapes. Raw bytes become an array of numbers, while base58 and base64
  // operands are passed on as the text they hold, next to the name of their encoding. The token
  // state filter has no operand and is written as a bare string instead of an object.
  programs.filters = std::vector<RpcFilterType>{
      RpcFilterType{Memcmp::new_raw_bytes(0, {3})},
      RpcFilterType{RpcFilterType::DataSize{165}},
      RpcFilterType{Memcmp{4, MemcmpEncodedBytes{MemcmpEncodedBytes::Base58{"abc"}}}},
      RpcFilterType{Memcmp{8, MemcmpEncodedBytes{MemcmpEncodedBytes::Base64{"AQ=="}}}},
      RpcFilterType{RpcFilterType::TokenAccountState{}},
  };
  // The nested account_config does not show up as an object of its own: its members are written
  // flat, between filters and withContext.
  programs.account_config.encoding = UiAccountEncoding::Base64;
  programs.account_config.data_slice = UiDataSliceConfig{0, 32};
  programs.with_context = true;
  const Case cases[] = {
      {to_json(RpcTransactionConfig{UiTransactionEncoding::Base64, confirmed, 0}),
       R"({"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0})"},
      {to_json(RpcTransactionConfig{std::nullopt, std::nullopt, std::nullopt}),
       R"({"encoding":null,"maxSupportedTransactionVersion":null})"},
      {to_json(RpcSendTransactionConfig{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       R"({"skipPreflight":true,"preflightCommitment":null,"encoding":null,"maxRetries":null,"minContextSlot":null})"},
      {to_json(RpcSendTransactionConfig{false, CommitmentLevel::Processed, UiTransactionEncoding::Base58, 3, 9}),
       R"({"skipPreflight":false,"preflightCommitment":"processed","encoding":"base58","maxRetries":3,"minContextSlot":9})"},
      {to_json(RpcAccountInfoConfig{UiAccountEncoding::Base64Zstd, std::nullopt, confirmed, std::nullopt}),
       R"({"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null})"},
      {to_json(RpcProgramAccountsConfig{}),
       R"({"filters":null,"encoding":null,"dataSlice":null,"minContextSlot":null,"withContext":null,"sortResults":null})"},
      {to_json(programs),
       R"({"filters":[{"memcmp":{"offset":0,"encoding":"bytes","bytes":[3]}},{"dataSize":165},)"
       R"({"memcmp":{"offset":4,"encoding":"base58","bytes":"abc"}},{"memcmp":{"offset":8,"encoding":"base64","bytes":"AQ=="}},)"
       R"("tokenAccountState"],"encoding":"base64","dataSlice":{"offset":0,"length":32},"minContextSlot":null,)"
       R"("withContext":true,"sortResults":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(boost::json::serialize(c.written), c.expected);
}

TEST_F(RpcClientTest, AccountInfoParamsAndAnswers) {
  // This string hides the fixture's io_context of the same name within the test body. run is a
  // member function and still uses the io_context.
  const std::string context = R"({"slot":5})";
  // Asked for as "base64+zstd": a zstd frame of 01 02 03.
  const std::string account = R"({"lamports":7,"data":["KLUv/QBYGQAAAQID","base64+zstd"],"owner":")" +
                              std::string(kAddress) + R"(","executable":false,"rentEpoch":0,"space":3})";
  node.answer("getAccountInfo", R"({"context":)" + context + R"(,"value":)" + account + "}");
  auto found = run(client.get_account_with_commitment(kPubkey, client.commitment()));
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  ASSERT_TRUE(found->value.has_value());
  EXPECT_EQ(found->value->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(found->value->lamports, 7U);
  // The request asks for base64+zstd although the caller named no encoding. The doubled braces are
  // fmt escapes for single ones.
  EXPECT_EQ(node.params_of("getAccountInfo").at(0),
            fmt::format(R"(["{}",{{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}}])",
                        kAddress));

  // A null value inside a context is a valid answer, "no such account", and comes back as a
  // success holding an empty optional. Compare the bare null further down, which is an error.
  node.answer("getAccountInfo", R"({"context":{"slot":5},"value":null})");
  auto absent = run(client.get_account_with_commitment(kPubkey, client.commitment()));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->value.has_value());

  // Data the node interpreted itself carries no bytes: the account reads as absent.
  node.answer("getAccountInfo", R"({"context":{"slot":5},"value":{"lamports":7,"data":{"program":"x","parsed":null,"space":0},"owner":")" +
                                    std::string(kAddress) + R"(","executable":false,"rentEpoch":0}})");
  auto parsed = run(client.get_account_with_commitment(kPubkey, client.commitment()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->value.has_value());

  // Here the whole result is null, with no context around it. The client reports that as
  // AccountNotFound with the address, and the error names no request.
  node.answer("getAccountInfo", "null");
  EXPECT_EQ(describe(run(client.get_account_with_commitment(kPubkey, client.commitment()))),
            fmt::format(R"(err Error {{ request: None, kind: RpcError(ForUser("AccountNotFound: pubkey={}")) }})", kAddress));

  // An HTTP failure is folded into the same AccountNotFound text, followed by its cause. The
  // expected text passes the node's URL through redact_url, so the unredacted URL must not appear
  // in the message. The wrapping also leaves the error without a request.
  node.fail("getAccountInfo", 500);
  auto failed = run(client.get_account_with_commitment(kPubkey, client.commitment()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            fmt::format("AccountNotFound: pubkey={}: HTTP status server error (500 Internal Server Error) for url ({})",
                        kAddress, platform::redact_url(node.url())));
  EXPECT_FALSE(failed.error().request().has_value());
}

TEST_F(RpcClientTest, BalanceAndBlockhash) {
  // One scripted answer serves both balance calls below; it stays in place until it is replaced.
  node.answer("getBalance", R"({"context":{"slot":1},"value":42})");
  auto balance = run(client.get_balance(kPubkey));
  ASSERT_TRUE(balance.has_value());
  EXPECT_EQ(*balance, 42U);
  auto finalized = run(client.get_balance_with_commitment(kPubkey, ledger::CommitmentConfig{ledger::CommitmentLevel::Finalized}));
  ASSERT_TRUE(finalized.has_value());
  // Comparing the full list proves that exactly two requests were sent, in this order. The first
  // carries the client's own commitment, the second the one given by the caller.
  EXPECT_EQ(node.params_of("getBalance"),
            (std::vector<std::string>{fmt::format(R"(["{}",{{"commitment":"confirmed"}}])", kAddress),
                                      fmt::format(R"(["{}",{{"commitment":"finalized"}}])", kAddress)}));

  node.answer("getLatestBlockhash",
              R"({"context":{"slot":1},"value":{"blockhash":")" + std::string(kBlockhash) + R"(","lastValidBlockHeight":9}})");
  auto hash = run(client.get_latest_blockhash());
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->to_string(), kBlockhash);
  EXPECT_EQ(node.params_of("getLatestBlockhash").at(0), R"([{"commitment":"confirmed"}])");

  node.answer("getLatestBlockhash", R"({"context":{"slot":1},"value":{"blockhash":"0OIl","lastValidBlockHeight":9}})");
  EXPECT_EQ(describe(run(client.get_latest_blockhash())),
            R"(err Error { request: Some(GetLatestBlockhash), kind: RpcError(ParseError("Hash")) })");

  // Unlike the account lookup, a failed balance call keeps its request in the error.
  node.fail("getBalance", 404);
  auto failed = run(client.get_balance(kPubkey));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().request(), std::optional<RpcRequest>(RpcRequest::GetBalance));
}

// The node may answer with a bare array or with the array wrapped in a context, and the client has
// to accept both. with_context stays unset throughout, so reading the wrapped form does not depend
// on having asked for it.
TEST_F(RpcClientTest, ProgramAccountsFillTheCommitmentAndReadBothForms) {
  const std::string entry = R"({"pubkey":")" + std::string(kAddress) +
                            R"(","account":{"lamports":1,"data":["AQ==","base64"],"owner":")" + std::string(kAddress) +
                            R"(","executable":false,"rentEpoch":0}})";
  RpcProgramAccountsConfig config;
  config.filters = std::vector<RpcFilterType>{RpcFilterType{Memcmp::new_raw_bytes(0, {3})}};
  config.account_config.encoding = UiAccountEncoding::Base64;

  // The same entry twice must give two results: the list is passed on without removing duplicates.
  node.answer("getProgramAccounts", "[" + entry + "," + entry + "]");
  auto bare = run(client.get_program_accounts_with_config(ledger::kBridgeProgramId, config));
  ASSERT_TRUE(bare.has_value()) << bare.error().debug();
  ASSERT_EQ(bare->size(), 2U);
  EXPECT_EQ(bare->at(0).first, kPubkey);
  EXPECT_EQ(bare->at(0).second.data, std::vector<std::uint8_t>{1});

  node.answer("getProgramAccounts", R"({"context":{"slot":3},"value":[)" + entry + "]}");
  // A commitment set by the caller must survive; the client's own level fills the gap just when
  // none is given. The check on params.at(1) below covers this, while params.at(0) shows the
  // filled-in level.
  config.account_config.commitment = ledger::CommitmentConfig{ledger::CommitmentLevel::Processed};
  auto with_context = run(client.get_program_accounts_with_config(ledger::kBridgeProgramId, config));
  ASSERT_TRUE(with_context.has_value());
  EXPECT_EQ(with_context->size(), 1U);

  const auto params = node.params_of("getProgramAccounts");
  EXPECT_EQ(params.at(0), fmt::format(R"(["{}",{{"filters":[{{"memcmp":{{"offset":0,"encoding":"bytes","bytes":[3]}}}}],)"
                                      R"("encoding":"base64","dataSlice":null,"commitment":"confirmed","minContextSlot":null,)"
                                      R"("withContext":null,"sortResults":null}}])",
                                      ledger::kBridgeProgramId));
  EXPECT_NE(params.at(1).find(R"("commitment":"processed")"), std::string::npos);

  std::string bad = entry;
  // find returns the first occurrence, which is the entry's pubkey, so the owner further on stays
  // valid. The error is therefore about the key of the pair and not about the account.
  bad.replace(bad.find(kAddress), kAddress.size(), "not-an-address");
  // A good entry comes first to show that one bad entry fails the whole call instead of being
  // skipped.
  node.answer("getProgramAccounts", "[" + entry + "," + bad + "]");
  EXPECT_EQ(describe(run(client.get_program_accounts_with_config(ledger::kBridgeProgramId, config))),
            R"(err Error { request: Some(GetProgramAccounts), kind: RpcError(ParseError("Pubkey")) })");

  // A number is neither an array nor a context object, so both forms are ruled out and the error
  // names neither.
  node.answer("getProgramAccounts", "5");
  EXPECT_EQ(run(client.get_program_accounts_with_config(ledger::kBridgeProgramId, config)).error().display(),
            "data did not match any variant of untagged enum OptionalContext");
}

TEST_F(RpcClientTest, AccountsInAnotherEncodingThanAskedForDoNotDecode) {
  // "KLUv/QBYCQAAAQ==" is a zstd frame of the byte 0x01.
  const auto account_of = [](std::string_view data) {
    // The data argument is inserted as JSON text, not as a quoted string, so callers pass a
    // complete array such as ["AQ==","base64"].
    return R"({"lamports":1,"data":)" + std::string(data) + R"(,"owner":")" + std::string(kAddress) +
           R"(","executable":false,"rentEpoch":0})";
  };
  const auto entry = [&](std::string_view data) {
    return R"({"pubkey":")" + std::string(kAddress) + R"(","account":)" + account_of(data) + "}";
  };
  RpcProgramAccountsConfig config;
  config.account_config.encoding = UiAccountEncoding::Base64;
  // The frame itself is valid. The call fails because base64 was requested and the reply is
  // labelled base64+zstd.
  node.answer("getProgramAccounts", "[" + entry(R"(["KLUv/QBYCQAAAQ==","base64+zstd"])") + "]");
  EXPECT_EQ(describe(run(client.get_program_accounts_with_config(ledger::kBridgeProgramId, config))),
            R"(err Error { request: Some(GetProgramAccounts), kind: RpcError(ParseError("Account from rpc")) })");
  // The same reply decodes once the config asks for that encoding, which pins the previous failure
  // on the mismatch. The result is the single byte 1.
  config.account_config.encoding = UiAccountEncoding::Base64Zstd;
  node.answer("getProgramAccounts", "[" + entry(R"(["KLUv/QBYCQAAAQ==","base64+zstd"])") + "]");
  auto asked = run(client.get_program_accounts_with_config(ledger::kBridgeProgramId, config));
  ASSERT_TRUE(asked.has_value()) << asked.error().debug();
  EXPECT_EQ(asked->at(0).second.data, std::vector<std::uint8_t>{1});

  // The reverse mismatch for a single account: the client asks for base64+zstd and gets plain
  // base64. Here the account reads as absent and the call succeeds, whereas getProgramAccounts
  // turns a mismatch into an error.
  node.answer("getAccountInfo", R"({"context":{"slot":1},"value":)" + account_of(R"(["AQ==","base64"])") + "}");
  auto account = run(client.get_account_with_commitment(kPubkey, ledger::CommitmentConfig{}));
  ASSERT_TRUE(account.has_value()) << account.error().debug();
  EXPECT_FALSE(account->value.has_value());
}

TEST_F(RpcClientTest, TransactionLookupAndItsStatus) {
  // Just the signature is needed, as a well-formed lookup key; the transaction itself is not sent.
  const auto signature = signed_transaction(keypair_from_seed(1)).get_signature();
  RpcTransactionConfig config{UiTransactionEncoding::Base64, ledger::CommitmentConfig{ledger::CommitmentLevel::Confirmed}, 0};

  // For this method an unknown transaction is an error and not an empty success, so callers have
  // to look at the error to tell that nothing was found.
  node.answer("getTransaction", "null");
  auto unknown = run(client.get_transaction_with_config(signature, config));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta");
  EXPECT_EQ(unknown.error().request(), std::optional<RpcRequest>(RpcRequest::GetTransaction));
  EXPECT_EQ(node.params_of("getTransaction").at(0),
            fmt::format(R"(["{}",{{"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0}}])",
                        signature));

  // Both arguments are JSON text. The status repeats err in its Ok or Err form, so the two have to
  // be passed as a matching pair.
  const auto with_meta = [](std::string err, std::string status) {
    return R"({"slot":1,"transaction":["AA==","base64"],"meta":{"err":)" + err + R"(,"status":)" + status +
           R"(,"fee":5000,"preBalances":[1],"postBalances":[1],"computeUnitsConsumed":0}})";
  };
  struct Case {
    std::string result;
    std::string status;
  };
  // A left-out meta and a null meta must read the same. They must also stay distinct from a meta
  // whose err is null, which means the transaction succeeded and gives "none".
  const Case cases[] = {
      {R"({"slot":1,"transaction":["AA==","base64"]})", "no meta"},
      {R"({"slot":1,"transaction":["AA==","base64"],"meta":null})", "no meta"},
      {with_meta("null", R"({"Ok":null})"), "none"},
      {with_meta(R"("BlockhashNotFound")", R"({"Err":"BlockhashNotFound"})"), "BlockhashNotFound"},
  };
  for (const auto& c : cases) {
    node.answer("getTransaction", c.result);
    auto answer = run(client.get_transaction_with_config(signature, config));
    ASSERT_TRUE(answer.has_value()) << c.result << ": " << answer.error().debug();
    const auto& meta = answer->transaction.meta;
    const std::string got = !meta ? "no meta" : (meta->err ? fmt::format("{:?}", *meta->err) : "none");
    EXPECT_EQ(got, c.status) << c.result;
  }
  // A meta of the wrong type must fail the call; reading it as "no meta" would hide a malformed
  // reply.
  node.answer("getTransaction", R"({"slot":1,"transaction":["AA==","base64"],"meta":5})");
  auto bad_meta = run(client.get_transaction_with_config(signature, config));
  ASSERT_FALSE(bad_meta.has_value());
  EXPECT_EQ(bad_meta.error().request(), std::optional<RpcRequest>(RpcRequest::GetTransaction));
}

TEST_F(RpcClientTest, SendTransactionEncodesChecksTheSignatureAndRefusesOtherEncodings) {
  const auto payer = keypair_from_seed(2);
  const auto tx = signed_transaction(payer);
  const std::string own = tx.get_signature().to_string();

  // The added quotes make the reply a JSON string, the form in which the node returns a signature.
  node.answer("sendTransaction", "\"" + own + "\"");
  auto sent = run(client.send_transaction_with_config(tx, skip_preflight()));
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  EXPECT_EQ(*sent, tx.get_signature());
  // The helper config sets nothing but skip_preflight, yet the request names an encoding and a
  // preflight level. That level is finalized here, not the client's own confirmed.
  EXPECT_EQ(node.params_of("sendTransaction").at(0),
            fmt::format(R"(["{}",{{"skipPreflight":true,"preflightCommitment":"finalized","encoding":"base64",)"
                        R"("maxRetries":null,"minContextSlot":null}}])",
                        encode_base64(tx.serialize().value())));

  auto base58 = RpcClient::serialize_and_encode(tx, UiTransactionEncoding::Base58);
  ASSERT_TRUE(base58.has_value());
  EXPECT_EQ(*base58, ledger::encode_base58(tx.serialize().value()));

  // Another payer gives a well-formed signature that belongs to a different transaction. The
  // client must compare it with the transaction's own signature and refuse it, or a caller would
  // go on to track the wrong one.
  const std::string other = signed_transaction(keypair_from_seed(3)).get_signature().to_string();
  node.answer("sendTransaction", "\"" + other + "\"");
  EXPECT_EQ(run(client.send_transaction_with_config(tx, skip_preflight())).error().display(),
            fmt::format("RPC request error: RPC node returned mismatched signature {}, expected {}", other, own));

  node.answer("sendTransaction", "7");
  EXPECT_EQ(run(client.send_transaction_with_config(tx, skip_preflight())).error().request(),
            std::optional<RpcRequest>(RpcRequest::SendTransaction));

  // The count is taken just before the refused call, so the comparison below covers that call
  // alone. The encoding is checked before any request exists, which is why the error names none.
  const std::size_t before = node.calls();
  RpcSendTransactionConfig json_config = skip_preflight();
  json_config.encoding = UiTransactionEncoding::Json;
  EXPECT_EQ(describe(run(client.send_transaction_with_config(tx, json_config))),
            R"(err Error { request: None, kind: Custom("unsupported encoding: json. Supported encodings: base58, base64") })");
  EXPECT_EQ(node.calls(), before);  // nothing was sent

  // on installs a handler that builds the reply, which allows a JSON-RPC error object where answer
  // supplies a result.
  node.on("sendTransaction", [](const boost::json::value&) { return ScriptedNode::rpc_error(-32002, "preflight failed"); });
  auto rejected = run(client.send_transaction_with_config(tx, skip_preflight()));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().request(), std::optional<RpcRequest>(RpcRequest::SendTransaction));
}

// The client's own lines while it lives, as "LEVEL target: message" without time or line feed.
class ClientLines {
 public:
  // Installs log settings whose sink appends to lines. The sink holds this, so the object must
  // stay at one address while it is installed.
  ClientLines() {
    platform::log::Settings settings;
    settings.filter = platform::log::Filter::parse("quorix_rpc_client::nonblocking::rpc_client=debug").filter;
    settings.colours = false;
    settings.sink = [this](std::string_view line) {
      // Drops everything up to the first space, which is the time, and then the closing line feed:
      // "TIME DEBUG target: text" is kept as "DEBUG target: text". With no space, find gives npos,
      // adding 1 wraps to 0, and nothing is cut from the front.
      line.remove_prefix(line.find(' ') + 1);
      line.remove_suffix(1);
      lines.emplace_back(line);
    };
    platform::log::install(std::move(settings));
  }
  // Installs settings without this sink. A destructor body runs before the members are destroyed,
  // so lines still exists while the switch takes place.
  ~ClientLines() {
    platform::log::Settings quiet;
    quiet.colours = false;
    platform::log::install(std::move(quiet));
  }
  // A copy would have its own lines while the sink went on filling the original's, and its
  // destructor would replace the settings too early.
  ClientLines(const ClientLines&) = delete;
  ClientLines& operator=(const ClientLines&) = delete;

  std::vector<std::string> lines;
};

TEST_F(RpcClientTest, RejectedPreflightLogsTheSimulationAtDebugLevel) {
  const auto tx = signed_transaction(keypair_from_seed(2));
  const std::string prefix = "DEBUG quorix_rpc_client::nonblocking::rpc_client: ";
  std::string ten_logs = "[";
  std::vector<std::string> ten_lines = {prefix + "-32002 simulation failed"};
  // Ten entries are enough to reach a two-digit number. The number is right-aligned to three
  // columns, so entry 1 is logged as "  1: log 1" and entry 10 as " 10: log 10".
  for (int i = 1; i <= 10; ++i) {
    ten_logs += fmt::format("{}\"log {}\"", i > 1 ? "," : "", i);
    ten_lines.push_back(prefix + fmt::format("{:>3}: log {}", i, i));
  }
  ten_logs += "]";
  // The log list ends with an empty message, which leaves just the prefix with its trailing space.
  ten_lines.push_back(prefix);
  struct Case {
    std::string data;  // the error object's "data" member; empty: none
    std::vector<std::string> lines;
  };
  // An empty log array still produces the closing empty line, while null logs or no data at all
  // give the headline alone.
  const Case cases[] = {
      {R"({"err":"BlockhashNotFound","logs":["Program log: a","b"]})",
       {prefix + "-32002 simulation failed", prefix + "  1: Program log: a", prefix + "  2: b", prefix}},
      {R"({"logs":)" + ten_logs + "}", ten_lines},
      {R"({"logs":[]})", {prefix + "-32002 simulation failed", prefix}},
      {R"({"logs":null})", {prefix + "-32002 simulation failed"}},
      {"", {prefix + "-32002 simulation failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::string error = R"({"code":-32002,"message":"simulation failed")";
    if (!c.data.empty()) error += R"(,"data":)" + c.data;
    error += "}";
    // The node outlives this loop iteration, so the handler keeps its own copy of the error text.
    node.on("sendTransaction", [error](const boost::json::value&) {
      return ScriptedNode::Reply::json(200, R"({"jsonrpc":"2.0","id":0,"error":)" + error + "}");
    });
    // Created anew for each case, so lines starts empty and holds the output of the one call
    // below.
    ClientLines log;
    const auto rejected = run(client.send_transaction_with_config(tx, RpcSendTransactionConfig{}));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(log.lines, c.lines);
  }
}

}  // namespace
}  // namespace rpc
