// The service's peak resident memory with the broker's whole prefetch of deposits at the largest
// body it takes, run by bench/envelope_memory:
//   envelope_memory_driver BYTES...
// For each BYTES: a fresh world with 32 funded, mapped receivers; the service started; then 32
// usable deposit events, each padded to BYTES with short account texts after the ten the road
// reads (what a hostile or broken publisher can send), published at once; then the time until all
// 32 intents are published, and the service's peak resident memory (VmHWM) before and after.
// BYTES of 0 publishes the deposits unpadded (about 2 KiB each), for the baseline.

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/deposit_e2e.hpp"

namespace {

constexpr std::size_t kDeliveries = 32;

double peak_rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The event with `,"a"` entries after its tenth account until it is `bytes` long.
std::string padded(std::string event, std::size_t bytes) {
  if (bytes <= event.size()) return event;
  const auto accounts_end = event.find("],\"quorix_tx_id\"");
  const std::size_t entries = (bytes - event.size()) / 4;
  std::string padding;
  padding.reserve(entries * 4);
  for (std::size_t i = 0; i < entries; ++i) padding += ",\"a\"";
  event.insert(accounts_end, padding);
  return event;
}

void run_one(std::size_t bytes) {
  deposit_e2e::DepositWorld world;
  world.node.set_token_balance(
      testing::associated_token_address(world.env.subsidy_payer().pubkey, common::quorix_rpc_pool::kUsdcMint),
      ledger::U256(100'000'000'000));
  std::vector<deposit_e2e::Receiver> receivers;
  for (std::size_t i = 0; i < kDeliveries; ++i) receivers.push_back(world.add_receiver());
  std::vector<std::string> events;
  for (std::size_t i = 0; i < kDeliveries; ++i) {
    events.push_back(padded(deposit_e2e::deposit_event(receivers[i], deposit_e2e::deposit_tx(fmt::format("mem-{}", i)),
                                                       fmt::format("span-mem-{}", i)),
                            bytes));
  }
  auto service = world.start();
  const pid_t pid = service->pid();
  const double before = peak_rss_mib(pid);
  const auto start = std::chrono::steady_clock::now();
  for (auto& event : events) world.env.publish(std::move(event));
  const auto intents = world.env.take_messages(world.intent_queue, kDeliveries, std::chrono::minutes(5));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = peak_rss_mib(pid);
  fmt::print("body {:>8} x {}: {} intents in {:.1f} s, peak RSS {:.1f} MiB at start, {:.1f} MiB after\n",
             bytes == 0 ? std::string("unpadded") : fmt::format("{} bytes", bytes), kDeliveries, intents.size(), seconds,
             before, peak);
  if (intents.size() < kDeliveries) fmt::print("{}\n", service->output().substr(0, 4000));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: envelope_memory_driver BYTES...\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (int i = 1; i < argc; ++i) run_one(std::stoul(argv[i]));
  return 0;
}
