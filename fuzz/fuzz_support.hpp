#pragma once

// What the fuzz targets share: a check that stops the run with a message (libFuzzer then keeps the
// input as the reproducer), the input as text, and a bound on the heap a step may hold.

#include "testing/heap_peak.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its NUL bytes (the pieces a target builds its arguments from).
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  for (;;) {
    const auto end = text.find('\0');
    f(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The heap one step held at its peak stays within `factor` times its input plus `slack` bytes.
inline void check_heap(const testing::HeapPeak& peak, std::size_t input, std::size_t factor, std::size_t slack,
                       const char* file, int line) {
  if (peak.bytes() > factor * input + slack) {
    std::fprintf(stderr, "heap peak %zu bytes for %zu input bytes\n", peak.bytes(), input);
    fail("heap bound", file, line);
  }
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::fuzz::fail(#condition, __FILE__, __LINE__))
#define FUZZ_CHECK_HEAP(peak, input, factor, slack) ::fuzz::check_heap(peak, input, factor, slack, __FILE__, __LINE__)
