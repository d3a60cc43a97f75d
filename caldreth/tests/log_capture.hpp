#pragma once

#include "platform/log/log.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace caldreth_test {

// Collects the log lines written while it lives, as "LEVEL target: message fields" (no time, no
// colours, no line feed).
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "caldreth=info") : state_(std::make_shared<State>()) {
    platform::log::Settings settings;
    settings.filter = platform::log::Filter::parse(filter).filter;
    settings.colours = false;
    settings.sink = [state = state_](std::string_view line) {
      line.remove_prefix(std::min(line.find(' '), line.size()));  // the time
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      const std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
      if (state->hook) state->hook(line);
    };
    platform::log::install(std::move(settings));
  }
  ~LogCapture() {
    platform::log::Settings quiet;
    quiet.colours = false;
    platform::log::install(std::move(quiet));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  void clear() {
    const std::lock_guard lock(state_->mutex);
    state_->lines.clear();
  }
  // Called with each line as it is written, so that a test can act at a precise point of a run.
  // It runs under the logger's lock and must not log.
  void on_line(std::function<void(std::string_view line)> hook) {
    const std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> hook;
  };
  std::shared_ptr<State> state_;
};

}  // namespace caldreth_test
