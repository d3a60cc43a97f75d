/*
 * Exercises LedgerNode, a stand-alone test double of a ledger's JSON-RPC node, from two sides:
 * requests go in over loopback HTTP, while the tests prepare, script and inspect the same node
 * through its C++ methods. Many replies are read with the rpc types, so a test fails on a wrong
 * value and also on JSON those types do not accept. Subsidy and Withdrawal prepare a funded node
 * and build the signed transactions to send. A signature follows from a transaction's content and
 * blockhash, so tests move the blockhash on before sending a similar transaction that must count
 * as new.
 */
#include "testing/ledger_node.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <array>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "common/bridge_withdrawal_request_pda.hpp"
#include "ledger/associated_token_account.hpp"
#include "ledger/deposit_forwarder.hpp"
#include "ledger/keypair.hpp"
#include "ledger/program_ids.hpp"
#include "ledger/sha256_hasher.hpp"
#include "ledger/token_instruction.hpp"
#include "ledger/transaction_error_json.hpp"
#include "platform/json/json.hpp"
#include "rpc/base64.hpp"
#include "rpc/encoded_transaction.hpp"
#include "rpc/response.hpp"
#include "rpc/simulate_transaction_result.hpp"

namespace ledger_node_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using namespace std::chrono_literals;
using ledger::Pubkey;
using ledger::U256;
using testing::LedgerAccount;
using testing::LedgerNode;

// ---- plain HTTP posts ----

struct HttpAnswer {
  // Stays 0 when error is set, because post returns before it fills in the other fields.
  unsigned status = 0;
  std::string body;
  // Empty when the answer carried no Retry-After header, which keeps that apart from a header with
  // an empty value.
  std::optional<std::string> retry_after;
  beast::error_code error;  // set when no answer came
};

// Opens a fresh connection for each call. Connecting and writing are synchronous and throw on
// failure; only a failed or timed-out read comes back in the answer's error. The timeout therefore
// covers the wait for the reply and not the whole exchange.
HttpAnswer post(std::uint16_t port, const std::string& body, std::chrono::milliseconds timeout = 10s,
                beast::http::verb verb = beast::http::verb::post) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::http::request<beast::http::string_body> request{verb, "/", 11};
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment of the body; without the
  // length the server could not tell that a body comes.
  request.prepare_payload();
  beast::http::write(stream, request);

  HttpAnswer answer;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  // The stream's deadline applies to asynchronous operations only, which is why the read is the
  // one step that goes through the event loop. When it passes, the read completes with
  // beast::error::timeout.
  stream.expires_after(timeout);
  beast::http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) { answer.error = ec; });
  // Returns once the read has completed or timed out, so the handler has finished with the local
  // variables it refers to.
  io.run();
  if (answer.error) return answer;
  answer.status = response.result_int();
  answer.body = response.body();
  // The value is a view into response, which ends with this function, so it is copied into a
  // string.
  if (auto it = response.find("Retry-After"); it != response.end()) answer.retry_after = std::string(it->value());
  return answer;
}

// Sends one JSON-RPC request and returns the whole envelope. It insists on HTTP status 200 but
// accepts an RPC error, which also arrives with 200; result and error below tell the two apart. A
// body that is not JSON is recorded as a failure and comes back as a null value.
json::value call(const LedgerNode& node, std::string_view method, json::value params, int id = 1) {
  const json::object request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  const HttpAnswer answer = post(node.port(), json::serialize(request));
  EXPECT_EQ(answer.status, 200u) << answer.body;
  boost::system::error_code ec;
  json::value envelope = json::parse(answer.body, ec);
  EXPECT_FALSE(ec) << answer.body;
  return envelope;
}

// For calls that must succeed: an envelope with an error is printed in full. Indexing a missing
// "result" yields null, so a null returned here does not by itself prove that the node sent one.
json::value result(const LedgerNode& node, std::string_view method, json::value params) {
  json::value envelope = call(node, method, std::move(params));
  EXPECT_FALSE(envelope.as_object().contains("error")) << json::serialize(envelope);
  return envelope.as_object()["result"];
}

// For calls that must be refused: returns the error object, from which the tests read code,
// message and data.
json::object error(const LedgerNode& node, std::string_view method, json::value params) {
  json::value envelope = call(node, method, std::move(params));
  EXPECT_TRUE(envelope.as_object().contains("error")) << json::serialize(envelope);
  return envelope.as_object()["error"].as_object();
}

// Reads a reply through platform::json, so a missing or misshapen field fails the test even where
// no expectation names it. The JSON is printed along with the reader's message.
template <class T>
T read_as(const json::value& v, platform::json::Mode mode = platform::json::Mode::direct) {
  auto r = platform::json::read<T>(v, mode);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << " in " << json::serialize(v);
  return std::move(*r);
}

// ---- ledger fixtures ----

ledger::Keypair keypair(std::uint8_t fill) {
  // The seed is one byte repeated 32 times, so the same fill gives the same key pair in each run.
  // libsodium writes a 64-byte secret key that holds the seed and then the public key, and
  // from_bytes takes all 64 bytes.
  std::array<std::uint8_t, 32> seed, pk;
  seed.fill(fill);
  std::vector<std::uint8_t> sk(64);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return ledger::Keypair::from_bytes(sk).value();
}

// An address made of 32 equal bytes, for accounts that never have to sign. It is not related to
// keypair of the same fill, whose address is a derived public key.
Pubkey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Pubkey(b);
}

// With six decimals, 1'000'000 raw units are one token. Subsidy's default of 6 for its checked
// transfer has to agree with this value.
testing::MintSpec mint_spec(std::uint64_t supply) {
  testing::MintSpec spec;
  spec.supply = supply;
  spec.decimals = 6;
  return spec;
}

const Pubkey kUsdc = Pubkey::from_str("5rDEn8TiL7pmw7uD1gnrskHE6FtPKyG1gBk3ucMHXrBx").value();

// Serves both directions: this text is posted by sendTransaction and expected back from
// getTransaction in its base64 form.
std::string wire_base64(const ledger::Transaction& tx) { return rpc::encode_base64(tx.serialize().value()); }

// The same blockhash goes into the message and to the signing call. The signatures cover the
// message, so a transaction changed after this point no longer verifies. A signer missing from
// signers fails the expectation here and not later at the node.
ledger::Transaction signed_transaction(std::span<const ledger::Instruction> instructions, const ledger::Keypair& payer,
                                       const ledger::Signers& signers, const ledger::Hash& blockhash) {
  auto tx = ledger::Transaction::new_unsigned(ledger::Message::new_with_blockhash(instructions, payer.pubkey(), blockhash));
  EXPECT_TRUE(tx.try_sign(signers, blockhash).has_value());
  return tx;
}

// Preflight is skipped by default, so a transaction whose instructions fail is still accepted,
// charged and recorded. Passing false makes the node simulate it first and refuse it.
json::value send_params(const ledger::Transaction& tx, bool skip_preflight = true) {
  return json::array{json::string(wire_base64(tx)),
                     json::object{{"skipPreflight", skip_preflight}, {"preflightCommitment", "processed"},
                                  {"encoding", "base64"}, {"maxRetries", nullptr}, {"minContextSlot", nullptr}}};
}

// Naming a maximum version makes the answer carry a "version" field; a request without it gets
// none, as SignedSubsidyTransferIsApplied checks.
json::value get_transaction_params(const ledger::Signature& signature) {
  return json::array{json::string(signature.to_string()),
                     json::object{{"encoding", "base64"}, {"commitment", "confirmed"}, {"maxSupportedTransactionVersion", 0}}};
}

// The subsidy payment the service makes: create the recipient's token account, then a checked
// transfer from the subsidy payer's.
struct Subsidy {
  LedgerNode node;
  // Pays the fees and is the first account of each message, so its balances stand at index 0 of
  // preBalances and postBalances.
  ledger::Keypair payer = keypair(1);
  // Owns the source token account and must sign the transfer, which makes two signatures per
  // transaction.
  ledger::Keypair subsidy_payer = keypair(2);
  Pubkey recipient = key_of(9);
  Pubkey source;
  Pubkey destination;

  // The destination address is worked out but no account is stored there, so the transaction
  // itself has to create it. The payer's 1'000'000 lamports cover a hundred transactions at 10'000
  // each.
  Subsidy() {
    node.set_lamports(payer.pubkey(), 1'000'000);
    node.add_mint(kUsdc, mint_spec(10'000'000));
    source = node.add_token_account(subsidy_payer.pubkey(), kUsdc, 5'000'000);
    destination = testing::associated_token_address(recipient, kUsdc);
  }

  // The order matters: the transfer needs the token account that the create before it makes. It
  // also fixes the indexes in errors, 0 for the create and 1 for the transfer. decimals is a
  // parameter so that a test can contradict the mint.
  std::vector<ledger::Instruction> instructions(std::uint64_t amount, std::uint8_t decimals = 6) const {
    return {ledger::create_associated_token_account_idempotent(payer.pubkey(), recipient, kUsdc, ledger::kTokenProgramId),
            ledger::transfer_checked(ledger::kTokenProgramId, source, kUsdc, destination, subsidy_payer.pubkey(), {},
                                     amount, decimals)
                .value()};
  }

  // Takes the node's latest blockhash at the time of the call. Two calls with equal arguments and
  // no new blockhash in between give the same signature, which the node treats as one transaction.
  ledger::Transaction transaction(std::uint64_t amount, std::uint8_t decimals = 6) {
    const auto ixs = instructions(amount, decimals);
    return signed_transaction(ixs, payer, {payer, subsidy_payer}, node.latest_blockhash());
  }
};

// ---- the methods, one round trip each ----

TEST(LedgerNode, GetAccountInfoInEveryEncodingAndSlice) {
  LedgerNode node;
  const Pubkey address = key_of(5);
  // 300 bytes is above the 128-byte limit for base58 tested below. Multiples of 7 cut to a byte
  // repeat only after 256 entries, so data read from a slightly wrong offset does not match; entry
  // 40, for example, is 280 - 256 = 24.
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  node.set_account(address, testing::program_account(ledger::kBridgeProgramId, data, 42));

  for (const char* encoding : {"base64", "base64+zstd"}) {
    const json::value r = result(node, "getAccountInfo",
                                 json::array{json::string(address.to_string()),
                                             json::object{{"encoding", encoding}, {"dataSlice", nullptr},
                                                          {"commitment", "confirmed"}, {"minContextSlot", nullptr}}});
    const auto response = read_as<rpc::Response<std::optional<rpc::UiAccount>>>(r);
    ASSERT_TRUE(response.value.has_value()) << encoding;
    EXPECT_EQ(response.context.slot, node.slot());
    // decode undoes whichever encoding the reply names, so both passes of the loop compare with
    // the same raw bytes.
    const auto account = response.value->decode();
    ASSERT_TRUE(account.has_value()) << encoding;
    EXPECT_EQ(account->data, data) << encoding;
    EXPECT_EQ(account->lamports, 42u);
    EXPECT_EQ(account->owner, ledger::kBridgeProgramId);
    // The space field gives the size of the account's data, 300 bytes, not the length of the
    // encoded text.
    EXPECT_EQ(response.value->space, 300u);
  }

  // The slice asks for 32 bytes from offset 290 of 300. It runs past the end and is cut to the
  // last 10 bytes instead of being refused.
  const json::value sliced = result(
      node, "getAccountInfo",
      json::array{json::string(address.to_string()),
                  json::object{{"encoding", "base64"}, {"dataSlice", {{"offset", 290}, {"length", 32}}}}});
  const auto slice = read_as<rpc::Response<std::optional<rpc::UiAccount>>>(sliced).value->decode().value();
  EXPECT_EQ(slice.data, std::vector<std::uint8_t>(data.begin() + 290, data.end()));

  // Base58 is refused for data above 128 bytes, as a node does; small data comes back.
  EXPECT_EQ(error(node, "getAccountInfo", json::array{json::string(address.to_string()), {{"encoding", "base58"}}})
                .at("code"),
            -32600);
  const Pubkey small = key_of(6);
  node.set_account(small, testing::program_account(ledger::kBridgeProgramId, {1, 2, 3}));
  // No options object at all: the node falls back to its default encoding, which decode handles as
  // well.
  const json::value legacy = result(node, "getAccountInfo", json::array{json::string(small.to_string())});
  EXPECT_EQ(read_as<rpc::Response<std::optional<rpc::UiAccount>>>(legacy).value->decode()->data,
            (std::vector<std::uint8_t>{1, 2, 3}));

  // An unknown account: a context and a null value.
  const json::value missing = result(node, "getAccountInfo",
                                     json::array{json::string(key_of(7).to_string()), {{"encoding", "base64+zstd"}}});
  // at throws when the key is absent, so this also proves that "value" is present and null rather
  // than left out.
  EXPECT_TRUE(missing.at("value").is_null());
  EXPECT_FALSE(read_as<rpc::Response<std::optional<rpc::UiAccount>>>(missing).value.has_value());
}

TEST(LedgerNode, GetBalanceAndLatestBlockhash) {
  LedgerNode node;
  // 7'000'000'000 does not fit in 32 bits, so a balance narrowed on its way through the JSON would
  // show.
  node.set_lamports(key_of(3), 7'000'000'000);
  const auto balance = read_as<rpc::Response<std::uint64_t>>(
      result(node, "getBalance", json::array{json::string(key_of(3).to_string()), {{"commitment", "confirmed"}}}));
  EXPECT_EQ(balance.value, 7'000'000'000u);
  // An address the node has never seen has a balance of 0, not an error, unlike the null that
  // getAccountInfo gives.
  EXPECT_EQ(read_as<rpc::Response<std::uint64_t>>(result(node, "getBalance", json::array{json::string(key_of(4).to_string())}))
                .value,
            0u);

  const auto first = read_as<rpc::Response<rpc::RpcBlockhash>>(
      result(node, "getLatestBlockhash", json::array{json::object{{"commitment", "confirmed"}}}));
  EXPECT_EQ(first.value.blockhash, node.latest_blockhash().to_string());
  EXPECT_GT(first.value.last_valid_block_height, first.context.slot);
  // Advancing returns the new blockhash, and the RPC side must report that same one on the next
  // call, here with empty parameters.
  const ledger::Hash next = node.advance_blockhash();
  EXPECT_EQ(read_as<rpc::Response<rpc::RpcBlockhash>>(result(node, "getLatestBlockhash", json::array{})).value.blockhash,
            next.to_string());

  // JSON-RPC's standard codes: -32602 for parameters that cannot be used and -32601 for a method
  // the node does not have.
  EXPECT_EQ(error(node, "getBalance", json::array{"not a key"}).at("code"), -32602);
  EXPECT_EQ(error(node, "getSlotLeaders", json::array{}).at("code"), -32601);
}

TEST(LedgerNode, GetProgramAccountsWithMemcmpFilters) {
  LedgerNode node;
  node.add_chain_config(1, 250);
  const Pubkey odd = key_of(20);
  // Filled with 3, it passes the first query's test of byte 0, but at 111 bytes it is one short of
  // the 112 that the second query asks for.
  node.set_account(odd, testing::program_account(ledger::kBridgeProgramId, std::vector<std::uint8_t>(111, 3)));
  testing::WithdrawalRequestAccount request;
  node.set_withdrawal_request(key_of(21), request);  // tag 2: filtered out
  // Holds genuine chain config data but belongs to the token program, so a listing that matched on
  // data and ignored the owner would return a fourth account.
  node.set_account(key_of(22), testing::program_account(ledger::kTokenProgramId, testing::chain_config_data(9, 1)));
  node.add_chain_config(2, 400);

  const json::value params = json::array{
      json::string(ledger::kBridgeProgramId.to_string()),
      json::object{{"filters", json::array{json::object{
                                   {"memcmp", {{"offset", 0}, {"encoding", "bytes"}, {"bytes", json::array{3}}}}}}},
                   {"encoding", "base64"},
                   {"dataSlice", nullptr},
                   {"commitment", "processed"},
                   {"minContextSlot", nullptr},
                   {"withContext", nullptr},
                   {"sortResults", nullptr}}};
  const json::value r = result(node, "getProgramAccounts", params);
  // OptionalContext accepts the bare array returned here as well as the form wrapped in a context
  // that the second query asks for.
  const auto listed = read_as<rpc::OptionalContext<std::vector<rpc::RpcKeyedAccount>>>(r).value();
  ASSERT_EQ(listed.size(), 3u);
  // In the order the accounts were stored.
  EXPECT_EQ(listed[0].pubkey, testing::chain_config_address(1).to_string());
  EXPECT_EQ(listed[1].pubkey, odd.to_string());
  EXPECT_EQ(listed[2].pubkey, testing::chain_config_address(2).to_string());
  EXPECT_EQ(listed[2].account.decode()->data, testing::chain_config_data(2, 400));

  // Filters combine; the base58 form ("3" is the byte 2) and dataSize; the context form on request.
  const json::value sized = result(
      node, "getProgramAccounts",
      json::array{json::string(ledger::kBridgeProgramId.to_string()),
                  json::object{{"filters", json::array{json::object{{"memcmp", {{"offset", 12}, {"bytes", "3"}}}},
                                                       json::object{{"dataSize", 112}}}},
                               {"encoding", "base64+zstd"},
                               {"withContext", true}}});
  // Checked on the raw JSON, since OptionalContext would read the bare array just as well and hide
  // a missing context.
  ASSERT_TRUE(sized.as_object().contains("context"));
  const auto two = read_as<rpc::OptionalContext<std::vector<rpc::RpcKeyedAccount>>>(sized).value();
  // Both chain configs have 112 bytes, but only the one for chain 2 holds a 2 at offset 12; the
  // 111-byte account fails on its size.
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].pubkey, testing::chain_config_address(2).to_string());

  // 256 does not fit in a byte. The filter must be refused, not wrapped round to 0 and then
  // matched against the wrong accounts.
  EXPECT_EQ(error(node, "getProgramAccounts",
                  json::array{json::string(ledger::kBridgeProgramId.to_string()),
                              {{"filters", json::array{json::object{{"memcmp", {{"offset", 0}, {"encoding", "bytes"},
                                                                                {"bytes", json::array{256}}}}}}}}})
                .at("code"),
            -32602);
}

// ---- sendTransaction and getTransaction ----

TEST(LedgerNode, SignedSubsidyTransferIsApplied) {
  Subsidy s;
  // 1'500'000 of the source's 5'000'000 units, which leaves 3'500'000 there.
  const auto tx = s.transaction(1'500'000);
  const json::value sent = result(s.node, "sendTransaction", send_params(tx));
  // The node answers with the transaction's first signature, the key under which getTransaction
  // finds it.
  EXPECT_EQ(sent, json::string(tx.get_signature().to_string()));

  EXPECT_EQ(s.node.token_balance(s.source), U256(3'500'000));
  EXPECT_EQ(s.node.token_balance(s.destination), U256(1'500'000));
  const auto created = s.node.account(s.destination).value();
  EXPECT_EQ(created.owner, ledger::kTokenProgramId);
  // Compares the account's whole data, so the mint and owner written by the create are covered
  // along with the transferred amount.
  EXPECT_EQ(created.data, testing::token_account_data(kUsdc, s.recipient, 1'500'000));
  // Two signatures at 5000 lamports each.
  EXPECT_EQ(s.node.lamports(s.payer.pubkey()), 990'000u);

  const json::value found = result(s.node, "getTransaction", get_transaction_params(tx.get_signature()));
  const json::object& meta = found.at("meta").as_object();
  EXPECT_TRUE(meta.at("err").is_null());
  EXPECT_EQ(meta.at("status"), (json::object{{"Ok", nullptr}}));
  EXPECT_EQ(meta.at("fee"), 10'000);
  // Index 0 is the fee payer: 1'000'000 lamports before, 990'000 after the fee of 2 × 5000.
  EXPECT_EQ(meta.at("preBalances").as_array()[0], 1'000'000);
  EXPECT_EQ(meta.at("postBalances").as_array()[0], 990'000);
  EXPECT_TRUE(meta.contains("computeUnitsConsumed"));
  EXPECT_EQ(found.at("version"), "legacy");
  EXPECT_EQ(found.at("slot"), s.node.slot());
  // Both forms read as the service reads a confirmed transaction.
  const auto confirmed = read_as<rpc::EncodedConfirmedTransactionWithStatusMeta>(found);
  // An assertion, because the next lines read through meta and must not run without it.
  ASSERT_TRUE(confirmed.transaction.meta.has_value());
  EXPECT_FALSE(confirmed.transaction.meta->err.has_value());
  EXPECT_EQ(confirmed.transaction.meta->fee, 10'000u);
  EXPECT_TRUE(std::holds_alternative<rpc::EncodedTransaction::Binary>(confirmed.transaction.transaction.value));
  const json::array& encoded = found.at("transaction").as_array();
  EXPECT_EQ(encoded[1], "base64");
  // The bytes come back exactly as they were sent, signatures included.
  EXPECT_EQ(encoded[0], json::string(wire_base64(tx)));

  // The json form carries the message; an unknown signature is null.
  const json::value as_json = result(s.node, "getTransaction", json::array{json::string(tx.get_signature().to_string())});
  EXPECT_EQ(as_json.at("transaction").at("message").at("recentBlockhash"), json::string(tx.message.recent_blockhash.to_string()));
  // This request named no maxSupportedTransactionVersion, so the answer leaves the version out.
  EXPECT_FALSE(as_json.as_object().contains("version"));
  EXPECT_TRUE(std::holds_alternative<rpc::EncodedTransaction::Json>(
      read_as<rpc::EncodedConfirmedTransactionWithStatusMeta>(as_json).transaction.transaction.value));
  // A lookup of a signature that was never sent gives a null result, not an RPC error, so result
  // is the right helper here.
  EXPECT_TRUE(result(s.node, "getTransaction", get_transaction_params(ledger::Signature())).is_null());

  // Sent again: answered with its signature, not run twice.
  EXPECT_EQ(result(s.node, "sendTransaction", send_params(tx)), json::string(tx.get_signature().to_string()));
  EXPECT_EQ(s.node.token_balance(s.destination), U256(1'500'000));
  // Two sends leave one record, so the repeat was neither applied nor noted as another
  // transaction.
  ASSERT_EQ(s.node.transactions().size(), 1u);
  EXPECT_TRUE(s.node.transactions()[0].landed);
}

TEST(LedgerNode, RefusesBadSignaturesAndUnknownBlockhashes) {
  Subsidy s;
  const auto tx = s.transaction(1'000);

  auto wire = tx.serialize().value();
  // The wire form starts with a one-byte signature count, so the first 64-byte signature occupies
  // indexes 1 to 64. Index 12 lies inside it, and flipping one bit there leaves a transaction that
  // still decodes but does not verify.
  wire[1 + 1 + 10] ^= 0x01;  // inside the first signature
  const json::object bad = error(s.node, "sendTransaction",
                                 json::array{json::string(rpc::encode_base64(wire)), {{"encoding", "base64"}}});
  EXPECT_EQ(bad.at("code"), -32003);
  EXPECT_EQ(bad.at("message"), "Transaction signature verification failure");

  // Signed by one of its two signers only.
  const auto ixs = s.instructions(1'000);
  // try_sign below gets only the payer and its result is ignored. The transaction goes out with
  // the subsidy payer's signature missing, and the node has to notice that.
  auto half = ledger::Transaction::new_unsigned(
      ledger::Message::new_with_blockhash(ixs, s.payer.pubkey(), s.node.latest_blockhash()));
  (void)half.try_sign({s.payer}, s.node.latest_blockhash());
  EXPECT_EQ(error(s.node, "sendTransaction", send_params(half)).at("code"), -32003);

  const ledger::Hash unknown(std::array<std::uint8_t, 32>{1, 2, 3});
  // Signed completely and correctly, so the blockhash is the only thing left to refuse.
  const auto stale = signed_transaction(ixs, s.payer, {s.payer, s.subsidy_payer}, unknown);
  // send_params skips preflight by default, yet the refusal comes with the simulation message: the
  // blockhash is checked whether or not preflight runs.
  const json::object refused = error(s.node, "sendTransaction", send_params(stale));
  EXPECT_EQ(refused.at("code"), -32002);
  EXPECT_EQ(refused.at("message"), "Transaction simulation failed: Blockhash not found");
  EXPECT_EQ(refused.at("data").at("err"), "BlockhashNotFound");

  // An expired blockhash is unknown as well.
  s.node.advance_blockhash();
  s.node.expire_blockhashes();
  // tx is well signed and has not been sent before, since only an altered copy of its bytes was,
  // so expiry alone turns it away.
  EXPECT_EQ(error(s.node, "sendTransaction", send_params(tx)).at("code"), -32002);

  // Well-formed base64 that does not hold a transaction counts as a bad parameter, not as a failed
  // signature.
  EXPECT_EQ(error(s.node, "sendTransaction", json::array{"AAAA", {{"encoding", "base64"}}}).at("code"), -32602);
  // None of the refusals above may leave a trace: no record, no moved tokens and no fee.
  EXPECT_TRUE(s.node.transactions().empty());
  EXPECT_EQ(s.node.token_balance(s.source), U256(5'000'000));
  EXPECT_EQ(s.node.lamports(s.payer.pubkey()), 1'000'000u);
}

TEST(LedgerNode, FailingInstructionLeavesOnlyTheFee) {
  Subsidy s;
  struct Case {
    std::uint64_t amount;
    std::uint8_t decimals;
    json::value err;
  };
  // The source holds 5'000'000 units, so 6'000'000 is too much and gives custom error 1; 9
  // decimals against the mint's 6 give custom error 18. Both name instruction 1, the transfer.
  const Case cases[] = {
      {6'000'000, 6, json::parse(R"({"InstructionError":[1,{"Custom":1}]})")},  // more than the source holds
      {1'000, 9, json::parse(R"({"InstructionError":[1,{"Custom":18}]})")},     // the mint's decimals differ
  };
  // The balance expected so far. Each landed failure costs two signatures, so it goes from
  // 1'000'000 to 990'000 and then to 980'000.
  std::uint64_t lamports = 1'000'000;
  for (const auto& c : cases) {
    s.node.advance_blockhash();  // a fresh signature for each case
    const auto tx = s.transaction(c.amount, c.decimals);
    // The send itself succeeds although the transaction fails, because preflight is skipped; the
    // failure is visible only in getTransaction.
    ASSERT_EQ(result(s.node, "sendTransaction", send_params(tx)), json::string(tx.get_signature().to_string()));
    const json::value found = result(s.node, "getTransaction", get_transaction_params(tx.get_signature()));
    EXPECT_EQ(found.at("meta").at("err"), c.err);
    EXPECT_EQ(found.at("meta").at("status"), (json::object{{"Err", c.err}}));
    const auto meta = read_as<rpc::EncodedConfirmedTransactionWithStatusMeta>(found).transaction.meta.value();
    ASSERT_TRUE(meta.err.has_value());
    EXPECT_EQ(meta.err->kind(), ledger::TransactionError::InstructionError);
    EXPECT_EQ(meta.err->instruction_index(), 1);
    // The fee is kept even though everything the instructions did is rolled back.
    lamports -= 10'000;
    EXPECT_EQ(s.node.lamports(s.payer.pubkey()), lamports);
    EXPECT_FALSE(s.node.account(s.destination).has_value());  // the create of instruction 0 is undone
    EXPECT_EQ(s.node.token_balance(s.source), U256(5'000'000));
  }

  // With preflight the node refuses it and keeps nothing.
  s.node.advance_blockhash();
  const auto tx = s.transaction(6'000'000);
  // Preflight is on here, so the failure that landed in the first case above is now answered
  // directly as an RPC error.
  const json::object refused = error(s.node, "sendTransaction", send_params(tx, false));
  EXPECT_EQ(refused.at("code"), -32002);
  // The message gives the custom code in hexadecimal, while the err value in data has it as a
  // plain number.
  EXPECT_EQ(refused.at("message"),
            "Transaction simulation failed: Error processing Instruction 1: custom program error: 0x1");
  EXPECT_EQ(refused.at("data").at("err"), cases[0].err);
  // The error's data has the shape of a simulation result, so err and logs can be read with that
  // type.
  const auto simulation = read_as<rpc::RpcSimulateTransactionResult>(refused.at("data"));
  EXPECT_EQ(simulation.err->debug(), "InstructionError(1, Custom(1))");
  EXPECT_FALSE(simulation.logs->empty());
  EXPECT_FALSE(s.node.transaction(tx.get_signature()).has_value());
  // Still 980'000 after the two landed failures: a transaction stopped in preflight pays nothing.
  EXPECT_EQ(s.node.lamports(s.payer.pubkey()), lamports);
}

// ---- the deposit forwarder's withdraw ----

struct Withdrawal {
  LedgerNode node;
  ledger::Keypair payer = keypair(1);
  std::string destination = "0x1234567890abcdef1234567890abcdef12345678";
  // The receiver's address is derived from the destination together with this id, so changing
  // either calls for a new receiver and a new request address.
  std::uint32_t chain_id = 7;
  Pubkey receiver;
  Pubkey mint = key_of(40);
  // Thirty-two characters. transaction copies the whole string into args.request_id, and the
  // request's address is derived from the same bytes.
  std::string request_id = "0123456789abcdef0123456789abcdef";
  Pubkey request;
  Pubkey unified_mint_map = key_of(41);

  Withdrawal() {
    node.set_lamports(payer.pubkey(), 1'000'000);
    // With the validity of 3600 seconds set next, a request made now is valid until 1'700'000'000
    // + 3600 = 1'700'003'600, the valid_till expected below.
    node.set_unix_time(1'700'000'000);
    node.set_withdrawal_validity(3600s);
    node.add_mint(mint, mint_spec(1'000'000'000));
    // These steps build on each other: registering gives the receiver's address, which then owns
    // the token account and goes into the request's address.
    receiver = node.add_multichain_receiver(destination, chain_id);
    node.add_token_account(receiver, mint, 2'500'000);
    request = testing::withdrawal_request_address(receiver, ledger::bytes_of(request_id));
  }

  // Built from the fields as they stand, so a test may change them first, provided it keeps the
  // derived addresses in step. The payer is the only signer.
  ledger::Transaction transaction() const {
    ledger::WithdrawIx args;
    std::copy(request_id.begin(), request_id.end(), args.request_id.begin());
    args.mint_origin_chain_id = 1;
    // The instruction carries the address padded to a fixed width; the request read back later
    // shows the text without padding.
    args.external_token_address = ledger::WithdrawIx::pad_external_token_address("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
    // The seed is independent of unified_mint_map, which is a made-up key here. The withdraw is
    // still expected to succeed and to record the key it was passed.
    args.unified_mint_map_seed = ledger::hash(ledger::bytes_of("seed")).to_bytes();
    // The token account belongs to the request's address. Instruction 0 creates it before
    // instruction 1 makes the request account itself, so the withdraw has somewhere to move the
    // tokens.
    const Pubkey request_ata = testing::associated_token_address(request, mint);
    const std::vector<ledger::Instruction> ixs = {
        ledger::create_associated_token_account_idempotent(payer.pubkey(), request, mint, ledger::kTokenProgramId),
        ledger::withdraw(ledger::kDepositForwarderProgramId, payer.pubkey(), request, unified_mint_map, mint,
                         testing::associated_token_address(receiver, mint), request_ata,
                         testing::operator_address(chain_id), ledger::kTokenProgramId, destination, chain_id,
                         ledger::kBridgeProgramId, args)};
    return signed_transaction(ixs, payer, {payer}, node.latest_blockhash());
  }
};

TEST(LedgerNode, DerivedAddressesMatchIndependentVectors) {
  // The expected side is fixed text. Other tests take both sides from the same address helpers, so
  // a change in how an address is derived could pass unnoticed there but not here.
  const Pubkey zero;
  EXPECT_EQ(testing::withdrawal_request_address(zero, ledger::bytes_of("00000000000000000000000000000000")).to_string(),
            "FvTPUux7XHHmzXV9HsX5TrMyyisucGCm7kUDiaPoEnbB");
  EXPECT_EQ(testing::operator_address(1).to_string(), "AvMQciTSHcr5PmfJKLe7ufUfnNE2StcUDYGfr4rBdZWZ");
  EXPECT_EQ(testing::associated_token_address(zero, kUsdc).to_string(), "7HPwm48xJNFWm8oEusKq1KBPUvTBTKyNTFeTJzPsCWCY");
  LedgerNode node;
  // Registering a receiver returns its derived address, and an empty destination is accepted too.
  EXPECT_EQ(node.add_multichain_receiver("", 1).to_string(), "AKe8p3rVfKgythJncpK6UYVwJFQ7E8QLhFApZvD3mwbP");
}

TEST(LedgerNode, WithdrawCreatesTheRequestAccountAtItsDerivedAddress) {
  Withdrawal w;
  const auto tx = w.transaction();
  ASSERT_EQ(result(w.node, "sendTransaction", send_params(tx)), json::string(tx.get_signature().to_string()));
  const json::value found = result(w.node, "getTransaction", get_transaction_params(tx.get_signature()));
  // Asserted before the account is read: if the withdraw failed, the printed reply says why,
  // instead of a later read finding no account.
  ASSERT_TRUE(found.at("meta").at("err").is_null()) << json::serialize(found);

  EXPECT_EQ(w.node.token_balance(testing::associated_token_address(w.receiver, w.mint)), U256(0));
  // The transaction names no amount: the withdraw moves the receiver's whole balance, 2'500'000,
  // and leaves its token account at 0.
  EXPECT_EQ(w.node.token_balance(testing::associated_token_address(w.request, w.mint)), U256(2'500'000));

  // Read back as the service reads it.
  const json::value r = result(w.node, "getAccountInfo",
                               json::array{json::string(w.request.to_string()), {{"encoding", "base64+zstd"}}});
  const auto account = read_as<rpc::Response<std::optional<rpc::UiAccount>>>(r).value->decode().value();
  EXPECT_EQ(account.owner, ledger::kBridgeProgramId);
  // An assertion, because the span below has a fixed extent of 672 and must be built over exactly
  // that many bytes.
  ASSERT_EQ(account.data.size(), 672u);
  // The first byte is the account's tag, the same 2 that keeps withdrawal requests out of the
  // chain config listing.
  EXPECT_EQ(account.data[0], 2);
  const auto pda = common::BridgeWithdrawalRequestPda::from_program_account(
                       std::span<const std::uint8_t, 672>(account.data.data(), 672))
                       .value();
  EXPECT_EQ(pda.status, "Pending");
  EXPECT_EQ(pda.user, w.receiver.to_string());
  EXPECT_EQ(pda.external_chain_id, 7u);
  EXPECT_EQ(pda.ext_chain_withdraw_or_claim_tx_hash, "");
  EXPECT_EQ(pda.created_at, 1'700'000'000);
  // 1'700'000'000 plus the 3600 seconds set in the fixture.
  EXPECT_EQ(pda.valid_till, 1'700'003'600);
  EXPECT_EQ(pda.request_id, w.request_id);
  EXPECT_EQ(pda.payer, w.payer.pubkey().to_string());
  EXPECT_EQ(pda.unified_mint_map, w.unified_mint_map.to_string());
  EXPECT_EQ(pda.mint, w.mint.to_string());
  EXPECT_EQ(pda.external_token_address, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  EXPECT_EQ(pda.destination_address, w.destination);
  // Amounts are read back as decimal strings. The fee is 0, so the net amount equals the full
  // 2'500'000.
  EXPECT_EQ(pda.amount, "2500000");
  EXPECT_EQ(pda.fee, "0");
  EXPECT_EQ(pda.nett_amount, "2500000");

  // The test changes it while the node serves.
  w.node.set_withdrawal_request_status(w.request, 1);
  const auto changed = read_as<rpc::Response<std::optional<rpc::UiAccount>>>(
                           result(w.node, "getAccountInfo",
                                  json::array{json::string(w.request.to_string()), {{"encoding", "base64"}}}))
                           .value->decode()
                           .value();
  // The status is the byte at offset 8. It was changed through the C++ side, and the next RPC read
  // already shows it.
  EXPECT_EQ(changed.data[8], 1);
}

TEST(LedgerNode, WithdrawOfAnUnknownReceiverFails) {
  Withdrawal w;
  w.destination = "0xsomewhere else";  // not registered
  // Works out the address without registering it with the node, which is the one thing that sets
  // this case apart from the successful withdraw.
  w.receiver = ledger::find_multichain_receiver_address(ledger::kDepositForwarderProgramId, w.destination, w.chain_id);
  // The receiver is given tokens so that an empty or missing token account cannot be the reason
  // for the failure.
  w.node.add_token_account(w.receiver, w.mint, 100);
  // Worked out again because it depends on the receiver, which has just changed.
  w.request = testing::withdrawal_request_address(w.receiver, ledger::bytes_of(w.request_id));
  const auto tx = w.transaction();
  ASSERT_EQ(result(w.node, "sendTransaction", send_params(tx)), json::string(tx.get_signature().to_string()));
  // Reads the node's own record and not getTransaction; its err has the same JSON form.
  const auto sent = w.node.transaction(tx.get_signature()).value();
  EXPECT_EQ(sent.err, json::parse(R"({"InstructionError":[1,"InvalidAccountData"]})"));
  EXPECT_FALSE(w.node.account(w.request).has_value());
  // The failed withdraw leaves all 100 units where they were.
  EXPECT_EQ(w.node.token_balance(testing::associated_token_address(w.receiver, w.mint)), U256(100));
}

// ---- scripting ----

TEST(LedgerNode, ScriptedCallFailures) {
  LedgerNode node;
  node.set_lamports(key_of(3), 5);
  const json::value params = json::array{json::string(key_of(3).to_string())};
  // Written out by hand for post, because call insists on status 200 and a JSON body. The id is 4,
  // unlike call's default of 1, so the answers show whether it is echoed.
  const std::string body = json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "getBalance"}, {"params", params}});

  // The failures are used in the order they are added, and one for any method takes its turn among
  // those for getBalance. The six calls below therefore get 503, 503, 429, an RPC error, a dropped
  // connection and the real answer.
  node.fail_next("getBalance", 2, LedgerNode::Failure::http(503, "busy"));
  node.fail_next("getBalance", 1, LedgerNode::Failure::too_many_requests("3"));
  node.fail_next(LedgerNode::kAnyMethod, 1,
                 LedgerNode::Failure::rpc_error(-32005, "Node is unhealthy", json::object{{"numSlotsBehind", 10}}));
  node.fail_next("getBalance", 1, LedgerNode::Failure::drop());

  for (int i = 0; i < 2; ++i) {
    const auto busy = post(node.port(), body);
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, "busy");
  }
  const auto limited = post(node.port(), body);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.retry_after, "3");
  const auto unhealthy = post(node.port(), body);
  // An RPC error is a normal HTTP answer with status 200; only the body tells that the call
  // failed.
  EXPECT_EQ(unhealthy.status, 200u);
  EXPECT_EQ(json::parse(unhealthy.body),
            json::parse(R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"Node is unhealthy",)"
                        R"("data":{"numSlotsBehind":10}},"id":4})"));
  EXPECT_TRUE(post(node.port(), body).error);  // closed without an answer
  const auto ok = post(node.port(), body);
  EXPECT_EQ(json::parse(ok.body).at("result").at("value"), 5);

  // Every request was recorded, failed ones included.
  ASSERT_EQ(node.call_count("getBalance"), 6u);
  const auto calls = node.calls("getBalance");
  EXPECT_EQ(calls[0].params, params);
  EXPECT_EQ(calls[0].id, 4);
  EXPECT_EQ(calls[0].headers.find("content-type"), "application/json");
  EXPECT_EQ(calls[0].body, body);
}

TEST(LedgerNode, DelayedAnswer) {
  LedgerNode node;
  const std::string body = json::serialize(json::object{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "getLatestBlockhash"}, {"params", json::array{}}});
  // The last argument limits the delay to one call; otherwise the second post would run into its
  // own ten-second timeout.
  node.set_delay("getLatestBlockhash", 60s, 1);
  // The client gives up long before the delayed answer; the next call is answered at once.
  EXPECT_EQ(post(node.port(), body, 200ms).error, beast::error::timeout);
  EXPECT_EQ(post(node.port(), body).status, 200u);
}

TEST(LedgerNode, ScriptedTransactionFailure) {
  Subsidy s;
  // Both instructions of this transfer would succeed, so this error can come only from the script.
  const json::value err = json::parse(R"({"InstructionError":[0,{"Custom":6001}]})");
  s.node.fail_next_transactions(err, 1, ledger::kTokenProgramId);
  const auto tx = s.transaction(1'000);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(tx)), json::string(tx.get_signature().to_string()));
  const json::value found = result(s.node, "getTransaction", get_transaction_params(tx.get_signature()));
  EXPECT_EQ(found.at("meta").at("err"), err);
  EXPECT_EQ(found.at("meta").at("status"), (json::object{{"Err", err}}));
  // A scripted failure is treated like a real one: no tokens move, but the fee of 10'000 is
  // charged.
  EXPECT_EQ(s.node.token_balance(s.source), U256(5'000'000));
  EXPECT_EQ(s.node.lamports(s.payer.pubkey()), 990'000u);

  // Used up: the next one runs.
  s.node.advance_blockhash();
  // The same amount as before. Without the new blockhash this would have the failed transaction's
  // signature and be answered as a repeat.
  const auto next = s.transaction(1'000);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(next)), json::string(next.get_signature().to_string()));
  EXPECT_FALSE(s.node.transaction(next.get_signature())->err.has_value());
  EXPECT_EQ(s.node.token_balance(s.destination), U256(1'000));
}

TEST(LedgerNode, HeldTransactionsLandLater) {
  Subsidy s;
  // Holds one transaction through two lookups; the third getTransaction finds it landed. Another
  // lookup added in between would shift the count.
  s.node.hold_next_transactions(1, 2);
  const auto tx = s.transaction(1'000);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(tx)), json::string(tx.get_signature().to_string()));
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(result(s.node, "getTransaction", get_transaction_params(tx.get_signature())).is_null()) << pass;
    // Read through the C++ side, which does not use up one of the two held lookups.
    EXPECT_FALSE(s.node.account(s.destination).has_value());  // it runs when it lands
  }
  EXPECT_TRUE(result(s.node, "getTransaction", get_transaction_params(tx.get_signature())).at("meta").at("err").is_null());
  EXPECT_EQ(s.node.token_balance(s.destination), U256(1'000));

  // Held until released.
  s.node.hold_next_transactions();
  s.node.advance_blockhash();
  const auto never = s.transaction(2'000);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(never)), json::string(never.get_signature().to_string()));
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_TRUE(result(s.node, "getTransaction", get_transaction_params(never.get_signature())).is_null());
  }
  EXPECT_FALSE(s.node.transaction(never.get_signature())->landed);
  s.node.release_held_transactions();
  // Counts landed transactions since the node started: the first one and the one just released.
  EXPECT_TRUE(s.node.wait_for_landed_transactions(2));
  EXPECT_FALSE(result(s.node, "getTransaction", get_transaction_params(never.get_signature())).is_null());
  // 1'000 from the first transaction and 2'000 from the released one.
  EXPECT_EQ(s.node.token_balance(s.destination), U256(3'000));
}

// A blockhash lasts 150 blocks after its own: its lastValidBlockHeight. Past it, a new transaction
// naming it is refused and a held one never lands. Without a clock the height moves with landings
// (and expire_blockhashes); with one, a block and a blockhash come every interval.
TEST(LedgerNode, BlockhashesExpirePastTheirLastValidBlockHeight) {
  Subsidy s;
  const auto height = [&] { return result(s.node, "getBlockHeight", json::array{}).to_number<std::uint64_t>(); };
  const auto latest = [&] {
    return read_as<rpc::Response<rpc::RpcBlockhash>>(result(s.node, "getLatestBlockhash", json::array{})).value;
  };
  const std::uint64_t start = height();
  // Before anything has landed, the block height and the slot are the same number.
  EXPECT_EQ(start, s.node.slot());
  const auto first = latest();
  // The node counts the 150 blocks from the height at which the blockhash is the latest.
  EXPECT_EQ(first.last_valid_block_height, start + 150);

  s.node.hold_next_transactions();
  // Signed with the first blockhash while it is still good, so the node accepts it and only its
  // landing is put off.
  const auto held = s.transaction(1'000);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(held)), json::string(held.get_signature().to_string()));
  s.node.advance_blockhash();
  // Pushes the height beyond start + 150. Releasing the held transaction before this step would
  // let it land.
  s.node.expire_blockhashes();
  EXPECT_GT(height(), first.last_valid_block_height);
  EXPECT_NE(latest().last_valid_block_height, first.last_valid_block_height);
  // Released too late: it never lands, and nothing of it shows.
  s.node.release_held_transactions();
  EXPECT_FALSE(s.node.transaction(held.get_signature())->landed);
  EXPECT_TRUE(result(s.node, "getTransaction", get_transaction_params(held.get_signature())).is_null());
  EXPECT_FALSE(s.node.account(s.destination).has_value());

  // A clock: the height moves on by itself, each block with a new latest blockhash, and an old one
  // is refused once its 150 blocks are past.
  s.node.set_block_interval(2ms);
  const auto before = latest();
  const auto tx = s.transaction(1'000);  // signed with the latest blockhash, which is `before`
  std::this_thread::sleep_for(400ms);     // 200 blocks
  // The sleep lasts at least 400 ms, about 200 blocks of 2 ms against the 150 needed. The 50 to
  // spare cover blocks that pass between taking `before` and signing tx.
  EXPECT_GE(height(), before.last_valid_block_height + 1);
  EXPECT_NE(latest().blockhash, before.blockhash);
  EXPECT_EQ(error(s.node, "sendTransaction", send_params(tx)).at("data").at("err"), "BlockhashNotFound");
}

// Landed but hidden: the accounts change at once, while getTransaction and getSignaturesForAddress
// answer as if the node did not know the transaction yet.
TEST(LedgerNode, HiddenTransactionsLandButShowOnlyLater) {
  Subsidy s;
  const auto signatures_of = [&](const Pubkey& address) {
    return result(s.node, "getSignaturesForAddress", json::array{json::string(address.to_string())}).as_array();
  };
  // Sent before hiding starts, so the list has one visible entry and a wrongly hidden or wrongly
  // shown transaction changes its size.
  const auto shown = s.transaction(500);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(shown)), json::string(shown.get_signature().to_string()));
  // Applies to the next transaction only and lasts 300 ms; the sleep of 350 ms below outlasts it.
  s.node.hide_next_transactions(1, 300ms);
  s.node.advance_blockhash();
  const auto hidden = s.transaction(1'000);
  ASSERT_EQ(result(s.node, "sendTransaction", send_params(hidden)), json::string(hidden.get_signature().to_string()));
  // 500 from the visible transaction and 1'000 from the hidden one, which has already been
  // applied.
  EXPECT_EQ(s.node.token_balance(s.destination), U256(1'500));
  EXPECT_TRUE(result(s.node, "getTransaction", get_transaction_params(hidden.get_signature())).is_null());
  auto listed = signatures_of(s.destination);
  // An assertion, since the entries are indexed next.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("signature"), json::string(shown.get_signature().to_string()));
  EXPECT_TRUE(listed[0].at("err").is_null());
  EXPECT_EQ(listed[0].at("confirmationStatus"), "confirmed");

  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(result(s.node, "getTransaction", get_transaction_params(hidden.get_signature())).is_null());
  listed = signatures_of(s.destination);
  ASSERT_EQ(listed.size(), 2u);  // newest first
  EXPECT_EQ(listed[0].at("signature"), json::string(hidden.get_signature().to_string()));
  EXPECT_EQ(listed[1].at("signature"), json::string(shown.get_signature().to_string()));
  // An address that no transaction names gives an empty list, not an error.
  EXPECT_TRUE(signatures_of(key_of(0x77)).empty());
  // A limit of 0 is refused as a bad parameter and not read as no limit or as an empty list.
  EXPECT_EQ(error(s.node, "getSignaturesForAddress", json::array{json::string(s.destination.to_string()),
                                                                 {{"limit", 0}}})
                .at("code"),
            -32602);
}

// Refusing connections: a client's connection is reset before a byte is read, and kept-alive
// ones are reset too; then the node serves again on the same port.
TEST(LedgerNode, RefusesConnectionsUntilToldToAcceptThemAgain) {
  LedgerNode node;
  const std::uint16_t port = node.port();
  // Makes a normal call first, to show that the node serves on this port before it starts
  // refusing.
  EXPECT_EQ(result(node, "getBlockHeight", json::array{}), node.slot());
  node.refuse_connections();
  asio::io_context io;
  // A plain socket is used because post throws when connecting or writing fails, and here either
  // outcome must be examined.
  asio::ip::tcp::socket socket(io);
  boost::system::error_code connected;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), connected);
  // The connect may fail outright, which is refusal enough, or succeed before the node drops the
  // connection. In the second case the first read has to report a reset or an end of stream and no
  // data.
  if (!connected) {
    std::array<char, 1> byte{};
    boost::system::error_code read;
    socket.read_some(asio::buffer(byte), read);
    EXPECT_TRUE(read == asio::error::connection_reset || read == asio::error::eof) << read.message();
  }
  node.accept_connections();
  // Clients keep the address they were given, so the port must survive the pause.
  EXPECT_EQ(node.port(), port);
  EXPECT_EQ(result(node, "getBlockHeight", json::array{}), node.slot());
}

TEST(LedgerNode, ScriptsFromAnotherThreadWhileServing) {
  LedgerNode node;
  const Pubkey address = key_of(3);
  const json::value params = json::array{json::string(address.to_string())};
  // Writes rising balances from 1 to 200 while the main thread reads over HTTP, so node state is
  // changed and served at the same time.
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 200; ++i) node.set_lamports(address, i);
  });
  // The first read may come before the first write and then sees 0, which this start value allows.
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    const auto value = result(node, "getBalance", params).at("value").to_number<std::uint64_t>();
    EXPECT_GE(value, last);  // a balance never goes back
    last = value;
  }
  // Joined before the final read, so the balance must by then be the last one written, 200.
  writer.join();
  EXPECT_EQ(result(node, "getBalance", params).at("value"), 200);
  // Fifty reads in the loop and one after the join.
  EXPECT_TRUE(node.wait_for_calls("getBalance", 51));
}

// ---- the accounts file ----

TEST(LedgerNode, LoadsTheAccountsFile) {
  LedgerNode node;
  const Pubkey payer = key_of(1);
  // The addresses are spliced into the raw string, so the expectations below can use the same
  // keys. Amounts appear both as numbers and as strings; the supply is 2^256 - 1, which has to be
  // a string because it is far beyond a 64-bit number.
  const std::string file = R"({
    "lamports_per_signature": 0,
    "native": [{"address": ")" + payer.to_string() + R"(", "lamports": 5000000000}],
    "mints": [{"address": ")" + kUsdc.to_string() + R"(", "decimals": 6, "supply": "115792089237316195423570985008687907853269984665640564039457584007913129639935",
               "metadata": {"name": "USD Coin", "symbol": "USDC", "uri": "",
                            "entries": [["derived_from", "1"], ["1", "0xa0b8"]]}}],
    "token_accounts": [{"owner": ")" + payer.to_string() + R"(", "mint": ")" + kUsdc.to_string() + R"(", "amount": 1500000}],
    "chain_configs": [{"chain_id": 7, "withdrawal_fee_cents": 250}],
    "multichain_receivers": [{"destination": "0xabc", "chain_id": 7,
                              "tokens": [{"mint": ")" + kUsdc.to_string() + R"(", "amount": "42"}]}],
    "withdrawal_requests": [{"address": ")" + key_of(50).to_string() + R"(", "status": 3, "external_chain_id": 7,
                             "request_id": "r1", "amount": "10", "nett_amount": "9", "fee": "1"}],
    "accounts": [{"address": ")" + key_of(51).to_string() + R"(", "owner": ")" + ledger::kBridgeProgramId.to_string() + R"(",
                  "data": "AQID", "lamports": 3}]
  })";
  const auto loaded = node.load_accounts_json(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();

  EXPECT_EQ(node.lamports(payer), 5'000'000'000u);
  const auto mint_account = node.account(kUsdc).value();
  const auto mint = ledger::StateWithExtensions<ledger::Mint>::unpack(mint_account.data).value();
  EXPECT_EQ(mint.base.supply, U256::max());
  // The metadata starts 72 bytes into the mint's extension data, so these are skipped before it is
  // read.
  const auto metadata = ledger::TokenMetadata::try_from_slice(mint.extension_data.subspan(72)).value();
  EXPECT_EQ(metadata.symbol, "USDC");
  EXPECT_EQ(metadata.mint, kUsdc);
  EXPECT_EQ(metadata.entries[1], (std::pair<std::string, std::string>{"1", "0xa0b8"}));
  EXPECT_EQ(node.token_balance(testing::associated_token_address(payer, kUsdc)), U256(1'500'000));
  EXPECT_EQ(node.account(testing::chain_config_address(7))->data, testing::chain_config_data(7, 250));
  // The file gives only the destination and the chain id, so the loader has to derive the same
  // address that is worked out here.
  const Pubkey receiver = ledger::find_multichain_receiver_address(ledger::kDepositForwarderProgramId, "0xabc", 7);
  EXPECT_EQ(node.token_balance(testing::associated_token_address(receiver, kUsdc)), U256(42));
  const auto request = node.account(key_of(50)).value();
  ASSERT_EQ(request.data.size(), 672u);
  const auto pda = common::BridgeWithdrawalRequestPda::from_program_account(
                       std::span<const std::uint8_t, 672>(request.data.data(), 672))
                       .value();
  // Status 3 in the file reads back as "Failed".
  EXPECT_EQ(pda.status, "Failed");
  EXPECT_EQ(pda.request_id, "r1");
  EXPECT_EQ(pda.fee, "1");
  // Compares the whole account: "AQID" is base64 for the bytes 1, 2, 3, and the owner and the 3
  // lamports come from the file as well.
  EXPECT_EQ(node.account(key_of(51)), testing::program_account(ledger::kBridgeProgramId, {1, 2, 3}, 3));

  struct Bad {
    std::string text;
    std::string message;
  };
  // Each message names the list, the index and the field before the reason. The values sit just
  // outside a rule where there is one: 33 characters against a limit of 32, and "AQ" without its
  // padding. 70000 is above the largest 16-bit value, 65535.
  const Bad bad[] = {
      {"[]", "the accounts file is not a JSON object"},
      {R"({"native": [{"lamports": 1}]})", "native[0].address: missing"},
      {R"({"mints": [{"address": "x"}]})", "mints[0].address: not a base58 address"},
      {R"({"chain_configs": [{"chain_id": 1, "withdrawal_fee_cents": 70000}]})",
       "chain_configs[0].withdrawal_fee_cents: above 65535"},
      {R"({"withdrawal_requests": [{"address": "11111111111111111111111111111111", "request_id": ")" +
           std::string(33, 'a') + R"("}]})",
       "withdrawal_requests[0].request_id: longer than 32 bytes"},
      {R"({"accounts": [{"address": "11111111111111111111111111111111", "data": "AQ"}]})",
       "accounts[0].data: not canonical base64"},
  };
  for (const auto& b : bad) {
    // A new node for each text, so nothing from an earlier load can affect the next one.
    LedgerNode other;
    const auto r = other.load_accounts_json(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error(), b.message);
  }
}

}  // namespace
}  // namespace ledger_node_test
