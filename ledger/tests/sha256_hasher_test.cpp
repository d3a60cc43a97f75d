/*
 * Checks that SHA-256 gives one digest for the same bytes, whether they are hashed at once, as a
 * list of pieces or step by step through Hasher, with two known digests as anchors.
 */
#include "ledger/sha256_hasher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ledger/tests/hex.hpp"

namespace ledger {
namespace {

std::string hex(const Hash& h) { return test::to_hex(h.to_bytes()); }

TEST(Sha256, OneShotListAndIncrementalAgree) {
  EXPECT_EQ(hex(hashv(std::span<const Bytes>{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(hash(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashv({bytes_of("ab"), bytes_of("c")}), hash(bytes_of("abc")));

  Hasher hasher;
  hasher.hash(bytes_of("a"));
  hasher.hash(bytes_of("bc"));
  EXPECT_EQ(std::move(hasher).result(), hash(bytes_of("abc")));

  // Across block boundaries: 200 bytes fed in uneven pieces.
  const std::string text(200, 'q');
  Hasher pieces;
  // The pieces are 63, 70 and 67 bytes: the first ends one byte short of a 64-byte block and the
  // second runs past the next block's end at 128.
  pieces.hashv({bytes_of(std::string_view(text).substr(0, 63)), bytes_of(std::string_view(text).substr(63, 70)),
                bytes_of(std::string_view(text).substr(133))});
  EXPECT_EQ(std::move(pieces).result(), hash(bytes_of(text)));
}

}  // namespace
}  // namespace ledger
