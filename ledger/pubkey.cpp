#include "ledger/pubkey.hpp"

#include "ledger/base58.hpp"
#include "ledger/edwards_point.hpp"
#include "ledger/fatal.hpp"
#include "ledger/sha256_hasher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace ledger {
namespace {

constexpr std::string_view kMarker = "ProgramDerivedAddress";

bool within_limits(std::span<const Bytes> seeds, std::size_t max_seeds) {
  if (seeds.size() > max_seeds) return false;
  for (const Bytes seed : seeds) {
    if (seed.size() > Pubkey::kMaxSeedLength) return false;
  }
  return true;
}

// The candidate for the seeds plus an optional bump seed, and whether it is off the curve.
std::optional<Pubkey> derive(std::span<const Bytes> seeds, const std::uint8_t* bump, const Pubkey& program_id) {
  Hasher hasher;
  hasher.hashv(seeds);
  if (bump != nullptr) hasher.hash(Bytes(bump, 1));
  hasher.hash(program_id.bytes());
  hasher.hash(bytes_of(kMarker));
  const Hash candidate = std::move(hasher).result();
  if (is_on_curve(candidate.bytes())) return std::nullopt;
  return Pubkey(candidate.to_bytes());
}

// The searches this thread made last. One deposit derives the same few addresses several times
// over (its request, its receiver's token accounts, the program's fixed accounts), and a search
// costs a hash and a point decompression for every bump it tries; a repeat is answered from here.
// The deposits in flight interleave at their waits, so the slots hold the searches of a few dozen
// of them (about six each) rather than of one. Per thread, so that nothing is shared, and made on
// a thread's first search; a search whose seeds do not fit a slot is not kept.
class RecentSearches {
  static constexpr std::size_t kKeyBytes = 160;
  static constexpr std::size_t kSlots = 256;

 public:
  // The seeds, each after its length, then the program id: equal keys, equal searches. The
  // largest the service makes (a token account's: three keys) takes 131 bytes.
  struct Key {
    std::array<std::uint8_t, kKeyBytes> bytes;
    std::size_t size = 0;
    std::uint64_t tag = 0;  // a hash of the bytes, never 0: a slot is looked at only on a match
  };

  static bool make_key(std::span<const Bytes> seeds, const Pubkey& program_id, Key& key) noexcept {
    std::size_t size = seeds.size() + Pubkey::kBytes;  // a length byte per seed
    for (const Bytes seed : seeds) size += seed.size();
    if (size > key.bytes.size()) return false;
    std::uint8_t* out = key.bytes.data();
    for (const Bytes seed : seeds) {
      *out++ = static_cast<std::uint8_t>(seed.size());
      if (!seed.empty()) std::memcpy(out, seed.data(), seed.size());
      out += seed.size();
    }
    std::memcpy(out, program_id.bytes().data(), Pubkey::kBytes);
    key.size = size;
    std::uint64_t tag = 0x9e3779b97f4a7c15ULL ^ size;
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, key.bytes.data() + i, std::min<std::size_t>(8, size - i));
      tag = (tag ^ word) * 0xff51afd7ed558ccdULL;
      tag ^= tag >> 32;
    }
    key.tag = tag == 0 ? 1 : tag;
    return true;
  }

  const ProgramAddress* find(const Key& key) const noexcept {
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (tags_[i] != key.tag) continue;
      const Slot& slot = slots_[i];
      if (slot.size == key.size && std::memcmp(slot.key.data(), key.bytes.data(), key.size) == 0) return &slot.found;
    }
    return nullptr;
  }

  void keep(const Key& key, const ProgramAddress& found) noexcept {
    Slot& slot = slots_[next_];
    tags_[next_] = key.tag;
    next_ = (next_ + 1) % slots_.size();
    std::memcpy(slot.key.data(), key.bytes.data(), key.size);
    slot.size = key.size;
    slot.found = found;
  }

  static RecentSearches* of_this_thread() noexcept {
    thread_local std::unique_ptr<RecentSearches> searches;
    if (!searches) searches.reset(new (std::nothrow) RecentSearches());
    return searches.get();  // none without memory: every search is made in full
  }

 private:
  struct Slot {
    std::array<std::uint8_t, kKeyBytes> key{};
    std::size_t size = 0;
    ProgramAddress found{};
  };
  std::array<std::uint64_t, kSlots> tags_{};  // 0: empty
  std::array<Slot, kSlots> slots_{};
  std::size_t next_ = 0;
};

}  // namespace

std::expected<Pubkey, ParsePubkeyError> Pubkey::from_str(std::string_view text) noexcept {
  if (text.size() > kMaxBase58Length) return std::unexpected(ParsePubkeyError::WrongSize);
  std::array<std::uint8_t, kBytes> bytes;
  const auto size = decode_base58_to(text, bytes);
  if (!size) return std::unexpected(ParsePubkeyError::Invalid);
  if (*size != kBytes) return std::unexpected(ParsePubkeyError::WrongSize);
  return Pubkey(bytes);
}

std::string Pubkey::to_string() const {
  char text[kMaxBase58Length];
  return std::string(text, write_as_base58(text));
}

std::size_t Pubkey::write_as_base58(char* out) const noexcept { return encode_base58_to(bytes_, out); }

std::expected<Pubkey, AddressDerivationError> Pubkey::create_program_address(std::span<const Bytes> seeds,
                                                                              const Pubkey& program_id) noexcept {
  if (!within_limits(seeds, kMaxSeeds)) return std::unexpected(AddressDerivationError::MaxSeedLengthExceeded);
  auto address = derive(seeds, nullptr, program_id);
  if (!address) return std::unexpected(AddressDerivationError::InvalidSeeds);
  return *address;
}

std::optional<ProgramAddress> Pubkey::try_find_program_address(std::span<const Bytes> seeds,
                                                               const Pubkey& program_id) noexcept {
  // The bump becomes one more seed, so the caller may bring one fewer.
  if (!within_limits(seeds, kMaxSeeds - 1)) return std::nullopt;
  RecentSearches::Key key;
  RecentSearches* recent = RecentSearches::of_this_thread();
  const bool keyed = recent != nullptr && RecentSearches::make_key(seeds, program_id, key);
  if (keyed) {
    if (const ProgramAddress* found = recent->find(key)) return *found;
  }
  for (unsigned b = 255; b >= 1; --b) {
    const auto bump = static_cast<std::uint8_t>(b);
    if (auto address = derive(seeds, &bump, program_id)) {
      const ProgramAddress found{*address, bump};
      if (keyed) recent->keep(key, found);
      return found;
    }
  }
  return std::nullopt;
}

ProgramAddress Pubkey::find_program_address(std::span<const Bytes> seeds, const Pubkey& program_id) noexcept {
  auto found = try_find_program_address(seeds, program_id);
  if (!found) fatal("Unable to find a viable program address bump seed");
  return *found;
}

std::string_view display_text(ParsePubkeyError e) noexcept {
  return e == ParsePubkeyError::WrongSize ? "String is the wrong size" : "Invalid Base58 string";
}

std::string_view debug_text(ParsePubkeyError e) noexcept {
  return e == ParsePubkeyError::WrongSize ? "WrongSize" : "Invalid";
}

std::string_view debug_text(AddressDerivationError e) noexcept {
  return e == AddressDerivationError::MaxSeedLengthExceeded ? "MaxSeedLengthExceeded" : "InvalidSeeds";
}

}  // namespace ledger
