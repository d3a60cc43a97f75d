#pragma once

// The subsidy transactions of deposits whose fate is still open: sent, or possibly sent, and not
// yet known to have failed or to have expired unlanded. They outlive the delivery that sent them,
// so that the next delivery of the same deposit in this run settles them (looks them up, waits out
// their blockhash) before it pays anything: a delivery that could not tell whether its transfer
// landed, and then failed further on, must not leave the next one to pay again. One that landed
// stays too, until the deposit's subsidy or withdrawal request is recorded (from then on a later
// delivery stops before the subsidy), so that a payment whose row was not written is found again
// rather than paid again.
//
// Shared by every delivery of the process (DepositServices): one mutex guards the map, held for
// one lookup or change, never across a wait. Bounded: at most `capacity` deposits; when a new one
// comes to a full map, the deposit left untouched longest goes (with a WARN line naming its
// transactions, since a later delivery of it could pay again). Entries only outlive their
// deposit's handling when it is given up with an open transfer, so the bound is not reached in
// practice.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/signature.hpp"

namespace caldreth {

class OpenSubsidyAttempts {
 public:
  // One transfer transaction: it can land until the chain is past its blockhash's last valid
  // block height.
  struct Attempt {
    ledger::Signature signature;
    std::uint64_t last_valid_block_height = 0;

    bool operator==(const Attempt&) const = default;
  };

  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit OpenSubsidyAttempts(std::size_t capacity = kDefaultCapacity);
  OpenSubsidyAttempts(const OpenSubsidyAttempts&) = delete;
  OpenSubsidyAttempts& operator=(const OpenSubsidyAttempts&) = delete;

  // The deposit's attempts, in the order they were sent (none when it has no entry).
  [[nodiscard]] std::vector<Attempt> of(std::string_view deposit_tx) const;
  // Adds an attempt to the deposit's entry, before its transaction is sent.
  void add(const std::string& deposit_tx, const Attempt& attempt);
  // Replaces the deposit's attempts with those still open; none drops the entry.
  void keep(const std::string& deposit_tx, std::vector<Attempt> attempts);
  // The deposit is settled: its entry goes.
  void drop(std::string_view deposit_tx);

  // Whether a deposit other than `deposit_tx` holds the transaction: it is that deposit's own
  // transfer, sent by this process and not yet recorded.
  [[nodiscard]] bool held_by_another(std::string_view deposit_tx, const ledger::Signature& signature) const;
  // Adds a landed transfer found on the ledger to the deposit's entry, unless another deposit
  // holds it (then false, and nothing changes): two deliveries of this process never take the
  // same transfer as theirs.
  [[nodiscard]] bool claim(const std::string& deposit_tx, const Attempt& attempt);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::vector<Attempt> attempts;
    std::uint64_t touched = 0;
  };

  // Called with the mutex held.
  Entry& entry_for(const std::string& deposit_tx);
  [[nodiscard]] bool held_by_another_locked(std::string_view deposit_tx, const ledger::Signature& signature) const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // held for one lookup or change, never across a wait
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace caldreth
