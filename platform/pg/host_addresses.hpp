#pragma once

// libpq looks host names up itself, synchronously, inside its asynchronous connect: a slow name
// server would stall the thread that connects (and every coroutine on it). So names are looked up
// first with Asio's resolver, off the runtime's threads, and libpq is handed the addresses as
// `hostaddr`, entry by entry, while `host` keeps the names for the certificate's name check.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform::pg {

using Keywords = std::vector<std::pair<std::string, std::string>>;
using HostAddresses = std::map<std::string, std::vector<std::string>, std::less<>>;

// The host names among the connection's hosts (`host`, else $PGHOST), each once: not Unix socket
// folders, not numeric addresses. None when `hostaddr` (or $PGHOSTADDR) is already given.
std::vector<std::string> host_names(const Keywords& keywords);

// `keywords` with one host entry per address of each name (`host`, `hostaddr` and a per-host
// `port` list expanded alike; a folder or numeric address stays one entry). A name without
// addresses is left out; when nothing is left: libpq's own "could not translate host name ..."
// text. Keywords without names come back unchanged.
std::expected<Keywords, std::string> with_host_addresses(const Keywords& keywords, const HostAddresses& addresses,
                                                         const std::map<std::string, std::string>& failures);

// Both steps, with the names looked up by Asio's resolver.
boost::asio::awaitable<std::expected<Keywords, std::string>> resolve_host_addresses(boost::asio::any_io_executor executor,
                                                                                    Keywords keywords);

}  // namespace platform::pg
