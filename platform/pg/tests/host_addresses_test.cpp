/*
 * Checks how the host names in a set of libpq keywords are turned into addresses before libpq sees
 * them. One test feeds the rewriting step a fixed table of addresses and failures, so it needs no
 * resolver; the other runs the whole lookup as a coroutine on the machine's own. Both clear
 * PGHOSTADDR first, because libpq takes it as hostaddr when the keywords give none.
 */
#include "platform/pg/host_addresses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using platform::pg::Keywords;

// The first match wins, and the marker keeps an absent key apart from one set to an empty value.
std::string value_of(const Keywords& keywords, const std::string& key) {
  for (const auto& [k, v] : keywords) {
    if (k == key) return v;
  }
  return "<unset>";
}

TEST(PgHostAddresses, NamesAreHandedToLibpqAsAddressesEntryByEntry) {
  ::unsetenv("PGHOSTADDR");
  const platform::pg::HostAddresses addresses = {
      {"db.example", {"192.0.2.1", "2001:db8::1"}}, {"a", {"192.0.2.1"}}, {"b", {"192.0.2.2", "192.0.2.3"}}};
  // "gone" has a failure and no addresses, so it is dropped beside a usable host and is an error
  // when alone.
  const std::map<std::string, std::string> failures = {{"gone", "Host not found (authoritative)"}};
  struct Case {
    const char* name;
    Keywords in;
    std::string host, hostaddr, port;  // "<unset>" when absent; the input's when unchanged
  };
  // The lists must stay aligned by position. With host "a,/tmp,b" and port "1,2,3", b has two
  // addresses, so b and its port 3 are written twice, while /tmp keeps an empty hostaddr slot. A
  // single port such as 5433 serves every host and is not repeated.
  const Case cases[] = {
      {"a name with two addresses", {{"host", "db.example"}, {"port", "5433"}},
       "db.example,db.example", "192.0.2.1,2001:db8::1", "5433"},
      {"a socket folder and a numeric address stay as they are", {{"host", "/run/postgresql,127.0.0.1"}},
       "/run/postgresql,127.0.0.1", "<unset>", "<unset>"},
      {"a per-host port list follows the expansion", {{"host", "a,/tmp,b"}, {"port", "1,2,3"}},
       "a,/tmp,b,b", "192.0.2.1,,192.0.2.2,192.0.2.3", "1,2,3,3"},
      {"numeric entries beside a name get their own address", {{"host", "a,192.0.2.9"}},
       "a,192.0.2.9", "192.0.2.1,192.0.2.9", "<unset>"},
      {"an address given by the string wins", {{"host", "db.example"}, {"hostaddr", "192.0.2.7"}},
       "db.example", "192.0.2.7", "<unset>"},
      {"a name without addresses is left out", {{"host", "gone,a"}}, "a", "192.0.2.1", "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = platform::pg::with_host_addresses(c.in, addresses, failures);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(value_of(*out, "host"), c.host);
    EXPECT_EQ(value_of(*out, "hostaddr"), c.hostaddr);
    EXPECT_EQ(value_of(*out, "port"), c.port);
  }
  const auto none = platform::pg::with_host_addresses({{"host", "gone"}}, addresses, failures);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "could not translate host name \"gone\" to address: Host not found (authoritative)");
}

TEST(PgHostAddresses, LocalhostIsLookedUpByTheResolver) {
  ::unsetenv("PGHOSTADDR");
  boost::asio::io_context io;
  // Spawning only queues the coroutine: io.run() has to finish it before done.get(), which would
  // otherwise block the one thread able to run it.
  auto done = boost::asio::co_spawn(
      io, platform::pg::resolve_host_addresses(io.get_executor(), {{"host", "localhost"}, {"dbname", "x"}}),
      boost::asio::use_future);
  io.run();
  const auto out = done.get();
  ASSERT_TRUE(out.has_value()) << out.error();
  // A search, not an equality, since localhost may also resolve to ::1.
  EXPECT_NE(value_of(*out, "hostaddr").find("127.0.0.1"), std::string::npos) << value_of(*out, "hostaddr");
  EXPECT_EQ(value_of(*out, "dbname"), "x");
}

}  // namespace
