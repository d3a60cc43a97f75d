#include "platform/peer_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PeerText, CappedAtACharacterBoundaryWithAMarker) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string capped;
  };
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"nine char", 8, "nine cha… (1 more bytes)"},
      // "é" is two bytes: a cut inside it moves before it.
      {"abcdefg\xc3\xa9z", 8, "abcdefg… (3 more bytes)"},
      {"abcdef\xe2\x82\xac", 8, "abcdef… (3 more bytes)"},
      {std::string(5000, 'x'), 4096, std::string(4096, 'x') + "… (904 more bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::cap_peer_text(c.text, c.limit), c.capped) << c.text;
    std::string in_place = c.text;
    platform::cap_peer_text_in_place(in_place, c.limit);
    EXPECT_EQ(in_place, c.capped) << c.text;
  }
  EXPECT_EQ(platform::cap_peer_text_head("abcdefghij", 100, 8), "abcdefgh… (92 more bytes)");
}

}  // namespace
