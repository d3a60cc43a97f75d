#include "tests/service_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace e2e {

std::filesystem::path caldreth_binary() { return CALDRETH_BINARY_PATH; }
std::filesystem::path ledger_node_binary() { return LEDGER_NODE_BINARY_PATH; }

std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(fmt::format(
        "{} is not set: run the end-to-end tests through scripts/test (testing/servers/with-servers)", name));
  }
  return value;
}

std::string strip_log_line(std::string_view line) {
  std::string plain;
  plain.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && (line[i] < '@' || line[i] > '~')) ++i;  // up to the final byte
      continue;
    }
    plain.push_back(line[i]);
  }
  std::string_view rest = plain;
  // The timestamp, then the blanks that right-align the level.
  if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

namespace {

std::filesystem::path make_working_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "caldreth-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(fmt::format("mkdtemp: {}", std::strerror(errno)));
  return pattern;
}

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ServiceProcess::ServiceProcess(Options options) : working_dir_(make_working_dir()) {
  if (options.dotenv) {
    std::ofstream(working_dir_ / ".env") << *options.dotenv;
  }

  Environment env = std::move(options.env);
  if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::string program = options.program.string();
  std::vector<std::string> args = std::move(options.args);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = working_dir_.string();

  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  close_if_open(out[1]);
  close_if_open(err[1]);
  stdout_reader_ = std::thread([this, fd = out[0]] { read_pipe(fd, stdout_); });
  stderr_reader_ = std::thread([this, fd = err[0]] { read_pipe(fd, stderr_); });
  waiter_ = std::thread([this] { wait_for_child(); });
}

ServiceProcess::~ServiceProcess() {
  kill(SIGKILL);
  if (waiter_.joinable()) waiter_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  std::error_code ignored;
  std::filesystem::remove_all(working_dir_, ignored);
}

void ServiceProcess::read_pipe(int fd, std::string& into) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::lock_guard lock(mutex_);
    into.append(buffer.data(), static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  const std::lock_guard lock(mutex_);
  --open_pipes_;
  changed_.notify_all();
}

void ServiceProcess::wait_for_child() {
  // Seen ended first, reaped under the lock: `kill` never signals a pid that may have been reused.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const std::lock_guard lock(mutex_);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    status_ = -1;
  } else if (WIFEXITED(status)) {
    status_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    status_ = 128 + WTERMSIG(status);
  } else {
    status_ = -1;
  }
  changed_.notify_all();
}

template <class Predicate>
bool ServiceProcess::wait_until(Predicate done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done() || (status_ && open_pipes_ == 0); }) && done();
}

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) break;  // a line still being written is not one yet
    lines.push_back(strip_log_line(std::string_view(text).substr(begin, end - begin)));
    begin = end + 1;
  }
  return lines;
}

std::size_t count_containing(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : split_lines(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

std::optional<std::string> ServiceProcess::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (auto& line : split_lines(stdout_)) {
          if (line.find(text) != std::string::npos) {
            found = std::move(line);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool ServiceProcess::wait_for_lines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return count_containing(stdout_, text) >= count; }, timeout);
}

std::optional<int> ServiceProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return status_.has_value() && open_pipes_ == 0; }, timeout)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  return status_;
}

void ServiceProcess::kill(int signal) {
  const std::lock_guard lock(mutex_);
  // Reaped children are never signalled: their pid may belong to another process by now.
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::vector<std::string> ServiceProcess::lines() const {
  const std::lock_guard lock(mutex_);
  return split_lines(stdout_);
}

std::vector<std::string> ServiceProcess::lines_of(std::string_view target) const {
  std::vector<std::string> out;
  const std::string marker = fmt::format(" {}: ", target);
  for (auto& line : lines()) {
    const std::size_t level_end = line.find(' ');
    if (level_end != std::string::npos && line.compare(level_end, marker.size(), marker) == 0) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::string ServiceProcess::stdout_text() const {
  const std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ServiceProcess::stderr_text() const {
  const std::lock_guard lock(mutex_);
  return stderr_;
}

std::string ServiceProcess::output() const {
  const std::lock_guard lock(mutex_);
  return fmt::format("--- standard output ---\n{}--- standard error ---\n{}", stdout_, stderr_);
}

}  // namespace e2e
