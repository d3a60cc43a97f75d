#pragma once

// Text that came from a peer (an error body, a node's error message, a trace's error) as it goes
// into log lines, alerts, rows and error texts: at most a few KiB of it. A peer may send megabytes;
// what is kept of it is enough to tell what went wrong.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kPeerTextLimit = 4096;

// `text` when it is at most `limit` bytes; otherwise its first `limit` bytes or fewer (never a
// character cut in two) followed by "… (N more bytes)" for the N bytes left out.
[[nodiscard]] std::string cap_peer_text(std::string_view text, std::size_t limit = kPeerTextLimit);
// The same in place.
void cap_peer_text_in_place(std::string& text, std::size_t limit = kPeerTextLimit);
// The capped form of a text of `whole_size` bytes of which `head` (more than `limit` bytes) is the
// beginning: for a text assembled from many pieces without assembling all of it.
[[nodiscard]] std::string cap_peer_text_head(std::string_view head, std::size_t whole_size,
                                             std::size_t limit = kPeerTextLimit);

}  // namespace platform
