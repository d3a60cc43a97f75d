/*
 * Rewrites libpq connection keywords so that host names carry numeric addresses. The coroutine
 * collects the names, resolves them one after another into a map of addresses and a map of error
 * texts, and passes both to a rewriting step that does no network work itself. Host, hostaddr and
 * per-host ports are comma-separated lists matched by position, so the rewrite must keep them the
 * same length.
 */
#include "platform/pg/host_addresses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace platform::pg {

namespace asio = boost::asio;

namespace {

// The first matching keyword wins even when its value is empty; the environment is consulted only
// when the key is absent, and an empty variable counts as unset.
std::optional<std::string> find(const Keywords& keywords, std::string_view key, const char* environment) {
  for (const auto& [k, v] : keywords) {
    if (k == key) return v;
  }
  if (const char* value = std::getenv(environment); value != nullptr && *value != '\0') return std::string(value);
  return std::nullopt;
}

// Keeps empty parts, so that positions still match between lists: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const auto comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

// Whatever does not parse as an IP address counts as a name, so empty entries and socket paths,
// which would not parse either, are ruled out first.
bool is_name(const std::string& host) {
  if (host.empty() || host.front() == '/' || host.front() == '@') return false;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return static_cast<bool>(ec);
}

void set(Keywords& keywords, const std::string& key, std::string value) {
  for (auto& [k, v] : keywords) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keywords.emplace_back(key, std::move(value));
}

}  // namespace

// Repeated names are dropped for the lookup only; with_host_addresses walks the full host list, so
// a repeated host is still expanded at each of its positions.
std::vector<std::string> host_names(const Keywords& keywords) {
  std::vector<std::string> names;
  if (find(keywords, "hostaddr", "PGHOSTADDR")) return names;
  const auto host = find(keywords, "host", "PGHOST");
  if (!host) return names;
  for (auto& part : split(*host)) {
    if (is_name(part) && std::find(names.begin(), names.end(), part) == names.end()) names.push_back(std::move(part));
  }
  return names;
}

std::expected<Keywords, std::string> with_host_addresses(const Keywords& keywords, const HostAddresses& addresses,
                                                         const std::map<std::string, std::string>& failures) {
  // Names were found, so a host entry exists and the dereference below has a value.
  if (host_names(keywords).empty()) return keywords;
  const std::vector<std::string> hosts = split(*find(keywords, "host", "PGHOST"));
  const auto port = find(keywords, "port", "PGPORT");
  std::vector<std::string> ports = port ? split(*port) : std::vector<std::string>();
  // A single port serves all hosts and stays as it is. A list must grow with the hosts: for hosts
  // "a,b" with ports "1,2", where a has two addresses, it becomes "1,1,2".
  const bool port_per_host = ports.size() > 1;
  // A list of the wrong length is libpq's to refuse.
  if (port_per_host && ports.size() != hosts.size()) return keywords;

  std::vector<std::string> out_hosts, out_addresses, out_ports;
  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    const auto add = [&](const std::string& address) {
      out_hosts.push_back(host);
      out_addresses.push_back(address);
      if (port_per_host) out_ports.push_back(ports[i]);
    };
    if (!is_name(host)) {
      // A socket folder keeps an empty address (libpq then uses the host entry itself).
      add(host.empty() || host.front() == '/' || host.front() == '@' ? std::string() : host);
      continue;
    }
    const auto found = addresses.find(host);
    // A name that failed does not stop the others. Only the first failure is kept, and it is
    // reported only when no host entry at all is left.
    if (found == addresses.end() || found->second.empty()) {
      if (!first_failure) {
        const auto why = failures.find(host);
        first_failure = fmt::format("could not translate host name \"{}\" to address: {}", host,
                                    why != failures.end() ? why->second : std::string("no address"));
      }
      continue;
    }
    for (const auto& address : found->second) add(address);
  }
  if (out_hosts.empty()) return std::unexpected(first_failure.value_or("no host to connect to"));
  Keywords out = keywords;
  set(out, "host", join(out_hosts));
  set(out, "hostaddr", join(out_addresses));
  if (port_per_host) set(out, "port", join(out_ports));
  return out;
}

asio::awaitable<std::expected<Keywords, std::string>> resolve_host_addresses(asio::any_io_executor executor,
                                                                             Keywords keywords) {
  const std::vector<std::string> names = host_names(keywords);
  if (names.empty()) co_return keywords;
  HostAddresses addresses;
  std::map<std::string, std::string> failures;
  asio::ip::tcp::resolver resolver(executor);
  for (const auto& name : names) {
    // The port plays no part in the addresses; the resolver only needs a numeric one.
    auto [ec, results] = co_await resolver.async_resolve(name, "5432", asio::ip::resolver_base::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failures.emplace(name, ec.message());
      continue;
    }
    // Creates the entry even if the results are empty; the rewrite treats an empty list like a
    // failed lookup.
    auto& list = addresses[name];
    for (const auto& entry : results) {
      std::string address = entry.endpoint().address().to_string();
      if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
    }
  }
  co_return with_host_addresses(keywords, addresses, failures);
}

}  // namespace platform::pg
