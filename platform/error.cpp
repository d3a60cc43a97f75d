/*
 * Flattens an error's chain, outermost message first, into a list or a single line joined with ":
 * ", leaving typed values out.
 */
#include "platform/error.hpp"

namespace platform {

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out;
  out.reserve(chain_.size());
  for (const auto& link : chain_) out.push_back(link.message);
  return out;
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

}  // namespace platform
