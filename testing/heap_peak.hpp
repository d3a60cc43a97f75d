#pragma once

// The most heap a piece of code holds at once beyond what was held when it started, measured
// through the address sanitizer's allocation hooks (tests and fuzz targets run under it). Without
// the sanitizer nothing is measured and `supported()` is false.
//
//   testing::HeapPeak peak;
//   run_the_code();
//   EXPECT_LT(peak.bytes(), 4 * input.size());
//
// One measurement at a time per process; allocations on every thread count.

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define CALDRETH_HEAP_PEAK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALDRETH_HEAP_PEAK 1
#endif
#endif

#ifdef CALDRETH_HEAP_PEAK
// The sanitizer runtime's allocator interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace testing {

class HeapPeak {
 public:
  HeapPeak() {
#ifdef CALDRETH_HEAP_PEAK
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    (void)installed;
#endif
    const std::int64_t now = current().load(std::memory_order_relaxed);
    start_ = now;
    peak().store(now, std::memory_order_relaxed);
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  [[nodiscard]] static constexpr bool supported() {
#ifdef CALDRETH_HEAP_PEAK
    return true;
#else
    return false;
#endif
  }

  // The peak so far, above the level at construction.
  [[nodiscard]] std::size_t bytes() const {
    const std::int64_t above = peak().load(std::memory_order_relaxed) - start_;
    return above > 0 ? static_cast<std::size_t>(above) : 0;
  }

 private:
  static std::atomic<std::int64_t>& current() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::atomic<std::int64_t>& peak() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }

#ifdef CALDRETH_HEAP_PEAK
  static void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = current().fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                             static_cast<std::int64_t>(size);
    std::int64_t seen = peak().load(std::memory_order_relaxed);
    while (now > seen && !peak().compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  static void on_free(const volatile void* pointer) {
    if (pointer == nullptr) return;
    // The block is still allocated while the hook runs.
    const auto size = __sanitizer_get_allocated_size(pointer);
    current().fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  }
#endif

  std::int64_t start_ = 0;
};

}  // namespace testing
