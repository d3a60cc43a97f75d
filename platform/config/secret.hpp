#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::config {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not optimise away.
void wipe(void* data, std::size_t size) noexcept;
// Wipes a string's whole buffer (also the bytes past its end) and empties it.
void wipe(std::string& text) noexcept;

// A secret text, such as the text form of a private key, held until the one place that needs it
// takes it. Its bytes are wiped when it is destroyed, moved from or wiped; it cannot be copied and
// has no printable form (no formatter, no stream operator), so it cannot reach a log line, an
// alert or an error text by accident. Reading it takes an explicit `reveal()`.
class SecretString {
 public:
  SecretString() noexcept = default;
  // Takes the text over and wipes the string it came from.
  explicit SecretString(std::string&& text);
  // A copy of `text`; whoever holds `text` remains responsible for wiping it.
  static SecretString copy_of(std::string_view text);

  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  // The buffer moves to the new owner; the moved-from secret is left empty.
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  // The text, valid until this secret is wiped, moved from or destroyed.
  [[nodiscard]] std::string_view reveal() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Wipes the text now and leaves the secret empty.
  void wipe() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace platform::config
