#include "platform/peer_text.hpp"

#include <fmt/format.h>

namespace platform {
namespace {

// Where a cut at `limit` may fall: not on a UTF-8 continuation byte.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 && limit - cut < 3) --cut;
  return cut;
}

}  // namespace

std::string cap_peer_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = cut_point(text, limit);
  return fmt::format("{}… ({} more bytes)", text.substr(0, cut), text.size() - cut);
}

std::string cap_peer_text_head(std::string_view head, std::size_t whole_size, std::size_t limit) {
  if (head.size() <= limit) return std::string(head);
  const std::size_t cut = cut_point(head, limit);
  return fmt::format("{}… ({} more bytes)", head.substr(0, cut), whole_size - cut);
}

void cap_peer_text_in_place(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  const std::size_t cut = cut_point(text, limit);
  const std::size_t left_out = text.size() - cut;
  text.resize(cut);
  fmt::format_to(std::back_inserter(text), "… ({} more bytes)", left_out);
}

}  // namespace platform
