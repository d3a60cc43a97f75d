/*
 * Zeroes memory through libsodium and gives SecretString its storage: text is copied into a heap
 * buffer of exactly its size, changes owner by pointer, and is zeroed before that buffer is freed.
 */
#include "platform/config/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace platform::config {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
  // The buffer holds capacity() + 1 bytes; a shorter text may leave older bytes past its end.
  wipe(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(std::string&& text) : SecretString(copy_of(text)) {
  platform::config::wipe(text);
}

SecretString SecretString::copy_of(std::string_view text) {
  SecretString s;
  if (!text.empty()) {
    s.data_ = std::make_unique_for_overwrite<char[]>(text.size());
    std::copy(text.begin(), text.end(), s.data_.get());
    s.size_ = text.size();
  }
  return s;
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    // Must come before the new buffer is assigned, which would otherwise free the old bytes
    // without zeroing them.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretString::wipe() noexcept {
  // Qualified, because this member hides the free functions of the same name.
  platform::config::wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace platform::config
