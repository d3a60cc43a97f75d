#include "platform/pg/config.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>

namespace platform::pg {

namespace {

bool is_uri(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void sort_secrets(std::vector<std::string>& secrets) {
  // Longest first, so that a secret inside another is not left half replaced.
  std::erase(secrets, std::string());
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size() || (a.size() == b.size() && a < b); });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
}

// Password texts as they may appear in the string, whether or not libpq can parse it: the
// userinfo's password (split at the first '@' as libpq does and at the last '@' as a careless
// reader would), a "password" query parameter or key=value pair.
std::vector<std::string> lexical_secrets(std::string_view s) {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    if (v.empty()) return;
    out.emplace_back(v);
    out.push_back(percent_decode(v));
  };
  if (is_uri(s)) {
    std::string_view rest = s.substr(s.find("://") + 3);
    auto password_of = [&](std::string_view userinfo) {
      auto colon = userinfo.find(':');
      add(colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1));
    };
    auto first = rest.find_first_of("@/");
    if (first != std::string_view::npos && rest[first] == '@') password_of(rest.substr(0, first));
    auto last = rest.rfind('@');
    if (last != std::string_view::npos) password_of(rest.substr(0, last));
    for (std::size_t pos = rest.find("password="); pos != std::string_view::npos;
         pos = rest.find("password=", pos + 1)) {
      auto value = rest.substr(pos + 9);
      add(value.substr(0, value.find('&')));
    }
    return out;
  }
  for (std::size_t pos = s.find("password"); pos != std::string_view::npos; pos = s.find("password", pos + 1)) {
    std::size_t i = pos + 8;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      std::string raw;
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        raw.push_back(s[i]);
        if (s[i] == '\\' && i + 1 < s.size()) {
          raw.push_back(s[i + 1]);
          value.push_back(s[++i]);
        } else {
          value.push_back(s[i]);
        }
      }
      add(raw);
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) value.push_back(s[i++]);
    }
    add(value);
  }
  return out;
}

// Without a host, these socket directories are tried in turn (libpq's list form).
constexpr std::string_view kDefaultSocketDirectories = "/run/postgresql,/var/run/postgresql,/tmp";

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool has_value(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == key && !p.second.empty(); });
}

// An empty value counts as none, as in libpq.
void set_default(std::vector<std::pair<std::string, std::string>>& params, std::string_view key,
                 std::string_view value) {
  for (auto& [k, v] : params) {
    if (k != key) continue;
    if (v.empty()) v = value;
    return;
  }
  params.emplace_back(key, value);
}

// What is wrong with a connection string libpq refused, in words that never quote it: libpq's own
// message repeats the string (or a part of it), and a string that does not parse is exactly where a
// password may stand unrecognised, as in "postgress://user:secret@host/db". The message names the
// part that is wrong; the table follows libpq 15's conninfo and URI parser messages.
std::string refusal(std::string_view connection_string, std::string_view libpq_message) {
  if (!is_uri(connection_string)) {
    const auto sep = connection_string.find("://");
    if (sep != std::string_view::npos && connection_string.substr(0, sep).find_first_of(" =") == std::string_view::npos) {
      return "invalid connection string: the URL scheme must be postgres:// or postgresql://";
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kParts[] = {
      {"missing \"=\" after", "a keyword without \"=\" and a value"},
      {"unterminated quoted string", "an unterminated quoted value"},
      {"invalid connection option", "an unknown connection option"},
      {"matching \"]\"", "an unclosed \"[\" in the host"},
      {"IPv6 host address may not be empty", "an empty IPv6 host address"},
      {"unexpected character", "an unexpected character after the host"},
      {"extra key/value separator", "a query parameter with more than one \"=\""},
      {"missing key/value separator", "a query parameter without \"=\""},
      {"invalid URI query parameter", "an unknown query parameter"},
      {"invalid percent-encoded token", "bad percent-encoding"},
      {"forbidden value %00", "a percent-encoded NUL byte"},
      {"out of memory", "out of memory while reading it"},
  };
  for (const auto& [needle, part] : kParts) {
    if (libpq_message.find(needle) != std::string_view::npos) return fmt::format("invalid connection string: {}", part);
  }
  return "invalid connection string";
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

std::optional<std::string_view> value_of(const std::vector<std::pair<std::string, std::string>>& params,
                                         std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key && !v.empty()) return v;
  }
  return std::nullopt;
}

std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// libpq's connect_timeout: whole seconds, values of 1 taken as 2, 0 (or less) for none.
std::expected<std::chrono::milliseconds, Error> connect_timeout_of(std::optional<std::string_view> text) {
  if (!text) return std::chrono::seconds(30);
  auto seconds = whole_number(*text);
  if (!seconds) return std::unexpected(Error("invalid connection string: connect_timeout must be whole seconds"));
  if (*seconds == 0) return std::chrono::milliseconds(0);
  return std::chrono::seconds(std::max<long long>(*seconds, 2));
}

// The options text as the server splits it into arguments: at white space, a backslash taking
// the next character as it is (a backslash at the end is dropped).
std::vector<std::string> server_arguments(std::string_view options) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < options.size() && std::isspace(static_cast<unsigned char>(options[i]))) ++i;
    if (i >= options.size()) return out;
    std::string arg;
    bool escaped = false;
    for (; i < options.size(); ++i) {
      const char c = options[i];
      if (!escaped && std::isspace(static_cast<unsigned char>(c))) break;
      if (!escaped && c == '\\') {
        escaped = true;
        continue;
      }
      escaped = false;
      arg.push_back(c);
    }
    out.push_back(std::move(arg));
  }
}

// A duration setting's value in ms as the server reads an integer setting whose unit is ms: a
// number (decimal, octal with a leading 0, hex with 0x; a fraction or an exponent read as a
// float), an optional unit among d, h, min, s, ms and us (white space allowed around it), rounded
// to whole ms and within 0 to 2^31 - 1. nullopt for a value the server refuses.
std::optional<std::chrono::milliseconds> duration_setting(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double value = static_cast<double>(std::strtol(begin, &end, 0));
  if (*end == '.' || *end == 'e' || *end == 'E' || errno == ERANGE) {
    errno = 0;
    value = std::strtod(begin, &end);
  }
  if (end == begin || errno == ERANGE || std::isnan(value)) return std::nullopt;
  std::string_view rest(end);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  if (!rest.empty()) {
    std::size_t length = 0;
    while (length < rest.size() && length < 3 && !std::isspace(static_cast<unsigned char>(rest[length]))) ++length;
    const std::string_view unit = rest.substr(0, length);
    rest.remove_prefix(length);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    if (!rest.empty()) return std::nullopt;
    // Largest first; a fraction is rounded to the next smaller unit.
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"d", 86'400'000.0}, {"h", 3'600'000.0}, {"min", 60'000.0}, {"s", 1000.0}, {"ms", 1.0}, {"us", 0.001}};
    const auto* found = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) { return u.first == unit; });
    if (found == std::end(kUnits)) return std::nullopt;
    value *= found->second;
    if (const auto* smaller = found + 1; smaller != std::end(kUnits)) {
      value = std::rint(value / smaller->second) * smaller->second;
    }
  }
  value = std::rint(value);
  if (!(value >= 0 && value <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

// The statement_timeout an options text sets, read as the server reads its switches: "-c
// name=value" (or "-cname=value") and "--name=value", the name in any case and with '-' for '_',
// the last one set winning; the arguments of the server's other switches are skipped. nullopt
// when it sets none, or the last one set is a value the server refuses (then the server refuses
// the connection and says why).
std::optional<std::chrono::milliseconds> statement_timeout_in(std::string_view options) {
  // The server's switches that take an argument.
  static constexpr std::string_view kWithArgument = "BCcDdfhkNprStvW-";
  std::optional<std::chrono::milliseconds> found;
  const auto args = server_arguments(options);
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") break;
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char flag = arg[j];
      if (kWithArgument.find(flag) == std::string_view::npos) continue;
      std::optional<std::string> value;
      if (j + 1 < arg.size()) value = arg.substr(j + 1);
      else if (k + 1 < args.size()) value = args[++k];
      if (value && (flag == 'c' || flag == '-')) {
        const auto equals = value->find('=');
        if (equals != std::string::npos) {
          std::string name = value->substr(0, equals);
          for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name == "statement_timeout") found = duration_setting(value->substr(equals + 1));
        }
      }
      break;
    }
  }
  return found;
}

std::string display_of(const std::vector<std::pair<std::string, std::string>>& params) {
  auto get = [&](std::string_view key) -> std::string_view {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return {};
  };
  std::string_view hosts = get("host");
  if (hosts.empty()) hosts = get("hostaddr");
  const std::string_view ports = get("port");
  const auto host_list = split(hosts, ',');
  const auto port_list = split(ports, ',');
  std::string out = "postgres://";
  for (std::size_t i = 0; i < host_list.size(); ++i) {
    if (i > 0) out += ',';
    for (char c : host_list[i]) {
      if (c == '/') out += "%2F";
      else out += c;
    }
    std::string_view port = port_list.size() == 1 ? port_list[0] : (i < port_list.size() ? port_list[i] : "");
    if (!port.empty()) {
      out += ':';
      out += port;
    }
  }
  out += '/';
  out += get("dbname");
  return out;
}

}  // namespace

std::string system_root_certificates() {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') return file;
  return "/etc/ssl/certs/ca-certificates.crt";
}

std::string one_line(std::string_view message) {
  std::string out;
  for (auto line : split(message, '\n')) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::expected<ConnectConfig, Error> ConnectConfig::parse(std::string_view connection_string) {
  ConnectConfig config;
  config.secrets_ = lexical_secrets(connection_string);
  sort_secrets(config.secrets_);

  const std::string text(connection_string);
  char* errmsg = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(text.c_str(), &errmsg),
                                                                        &PQconninfoFree);
  if (!options) {
    std::string message = errmsg != nullptr ? errmsg : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    return std::unexpected(Error(refusal(connection_string, message)));
  }

  std::optional<std::string> sslmode;
  std::optional<std::string> sslrootcert;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    if (key == "sslmode") {
      sslmode = o->val;
    } else if (key == "sslrootcert") {
      sslrootcert = o->val;
    } else {
      if (key == "password" && *o->val != '\0') config.secrets_.emplace_back(o->val);
      config.params_.emplace_back(o->keyword, o->val);
    }
  }
  // What the string leaves out libpq would take from the environment, else from its compiled-in
  // defaults; where this service's defaults differ from those, they are set here.
  if (!env_set("PGHOST") && !env_set("PGHOSTADDR") && !has_value(config.params_, "hostaddr")) {
    set_default(config.params_, "host", kDefaultSocketDirectories);
  }
  if (!env_set("PGUSER")) {
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') {
      set_default(config.params_, "user", user);
    }
  }
  if (!sslmode) {
    if (const char* env = std::getenv("PGSSLMODE"); env != nullptr && *env != '\0') sslmode = env;
  }
  if (!sslrootcert) {
    const char* env = std::getenv("PGSSLROOTCERT");
    if (env == nullptr || *env == '\0') sslrootcert = system_root_certificates();
  }
  config.root_cert_ = sslrootcert;

  // Every wait on the server is bounded: a server that stops answering must fail the statement
  // that waits for it, not hold it for ever.
  std::optional<std::string_view> connect_timeout = value_of(config.params_, "connect_timeout");
  if (!connect_timeout && env_set("PGCONNECT_TIMEOUT")) connect_timeout = std::getenv("PGCONNECT_TIMEOUT");
  auto connect = connect_timeout_of(connect_timeout);
  if (!connect) return std::unexpected(std::move(connect.error()));
  config.connect_timeout_ = *connect;
  set_default(config.params_, "connect_timeout", fmt::format("{}", connect->count() / 1000));

  // The client's deadline follows the server's statement_timeout where the options set one.
  // libpq sends $PGOPTIONS only where the string has no options.
  std::string server_options(value_of(config.params_, "options").value_or(""));
  if (server_options.empty() && env_set("PGOPTIONS")) server_options = std::getenv("PGOPTIONS");
  config.statement_timeout_ = statement_timeout_in(server_options);
  for (const auto& [key, value] : {std::pair<std::string_view, std::string_view>{"keepalives", "1"},
                                   {"keepalives_idle", "15"},
                                   {"keepalives_interval", "5"},
                                   {"keepalives_count", "3"},
                                   {"tcp_user_timeout", "30000"}}) {
    set_default(config.params_, key, value);
  }

  const std::string mode = sslmode.value_or("");
  if (mode.empty() || mode == "prefer" || mode == "allow") {
    config.tls_ = TlsPolicy::verified_or_plain;
  } else if (mode == "require" || mode == "verify-full") {
    config.tls_ = TlsPolicy::verified;
  } else if (mode == "verify-ca") {
    config.tls_ = TlsPolicy::verified;
    config.verify_mode_ = "verify-ca";
  } else if (mode == "disable") {
    config.tls_ = TlsPolicy::disabled;
  } else {
    // Not quoted either: in a string taken apart wrongly the value may hold the password.
    return std::unexpected(Error(
        "invalid connection string: sslmode must be disable, allow, prefer, require, verify-ca or verify-full"));
  }

  sort_secrets(config.secrets_);
  // A careless string can put a password where libpq reads a host or database name
  // ("postgres://host:/db:secret@x" names the database "db:secret@x"): what looks like one is not
  // shown. Secrets of a few characters would only blot out ordinary letters.
  config.display_ = display_of(config.params_);
  for (const auto& secret : config.secrets_) {
    if (secret.size() < 4) continue;
    for (auto pos = config.display_.find(secret); pos != std::string::npos; pos = config.display_.find(secret, pos + 3)) {
      config.display_.replace(pos, secret.size(), "***");
    }
  }
  return config;
}

std::chrono::milliseconds deadline_for_statement_timeout(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::chrono::seconds(33);
  return timeout + std::max<std::chrono::milliseconds>(std::chrono::seconds(1), timeout / 10);
}

std::chrono::milliseconds ConnectConfig::statement_deadline() const {
  return deadline_for_statement_timeout(statement_timeout_.value_or(std::chrono::seconds(30)));
}

std::vector<std::pair<std::string, std::string>> ConnectConfig::keywords(bool tls) const {
  auto out = params_;
  if (tls) {
    out.emplace_back("sslmode", verify_mode_);
    if (root_cert_) out.emplace_back("sslrootcert", *root_cert_);
  } else {
    out.emplace_back("sslmode", "disable");
  }
  return out;
}

std::string ConnectConfig::scrub(std::string text) const {
  for (const auto& secret : secrets_) {
    if (secret.empty()) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace platform::pg
