#pragma once

// A server of one test's own, started by its launcher in testing/servers/launchers (the ones
// scripts/test uses), so that the test can take it down and bring it back, as an outage would,
// without touching the servers that other tests share. The launcher prints `export NAME=value`
// lines; `export_to_environment` puts them into this test process's environment, where the
// fixtures read the servers' URLs (each test runs in a process of its own).

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "testing/source_root.hpp"

namespace e2e {

class OwnServer {
 public:
  // "postgres" or "rabbitmq". Throws when the server does not start.
  explicit OwnServer(std::string launcher)
      : launcher_((testing::source_root() / "testing" / "servers" / "launchers" / launcher).string()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "caldreth-own-server.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the server");
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms::all, std::filesystem::perm_options::replace);
    start();
  }
  ~OwnServer() {
    try {
      run("stop");
      std::filesystem::remove_all(dir_);
    } catch (...) {
      // The run's own clean-up removes what is left.
    }
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // Down at once, keeping its data.
  void stop() { run("stop"); }
  // Frozen (SIGSTOP) with its connections open, and let go on again (SIGCONT), where the launcher
  // can do that (the broker's).
  void pause() { run("pause"); }
  void resume() { run("resume"); }
  // Up again: on its ports, with its data (the first start makes it).
  void start() {
    const std::string out = run("start");
    exports_.clear();
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      if (!line.starts_with("export ")) continue;
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      exports_[line.substr(7, equals - 7)] = line.substr(equals + 1);
    }
    if (exports_.empty()) throw std::runtime_error(fmt::format("{} start printed no exports", launcher_));
  }

  [[nodiscard]] std::string get(const std::string& name) const {
    const auto it = exports_.find(name);
    if (it == exports_.end()) throw std::runtime_error(fmt::format("{} exports no {}", launcher_, name));
    return it->second;
  }

  void export_to_environment() const {
    for (const auto& [name, value] : exports_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::string run(const char* command) {
    const std::string line = fmt::format("'{}' {} '{}' 2>&1", launcher_, command, dir_.string());
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + launcher_);
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    if (const int status = ::pclose(pipe); status != 0) {
      throw std::runtime_error(fmt::format("{} {} failed: {}", launcher_, command, out));
    }
    return out;
  }

  std::string launcher_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> exports_;
};

}  // namespace e2e
