// URLs and connection strings of the options: a password written into one never appears in what
// is shown of it (the redacted form, the broker's address) or in the error that refuses it.
//
// The input gives the pieces around the password: scheme, user and the rest after the "@", cut at
// NUL bytes; the first byte picks the form.

#include "fuzz/fuzz_support.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/clickhouse/client.hpp"
#include "platform/pg/config.hpp"
#include "platform/url.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kPassword = "Pw4Secret8Qz";

void check_hidden(std::string_view shown) { FUZZ_CHECK(shown.find(kPassword) == std::string_view::npos); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  if (text.find("Pw4") != std::string_view::npos) return 0;
  std::vector<std::string_view> pieces;
  fuzz::for_each_piece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  pieces.resize(3);
  const std::string password(kPassword);
  const auto scheme = std::string(pieces[0]);
  const auto user = std::string(pieces[1]);
  const auto rest = std::string(pieces[2]);

  // The password must stand where a URL's password stands: no delimiter before it may end the
  // user information early (a "/" in the user name makes the rest a path, where it is no password).
  // And the text must be a URL: it begins with a scheme.
  const bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                         scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") ==
                             std::string::npos;
  if (data[0] % 4 < 2 && (!scheme_ok || user.find_first_of("/?#@") != std::string::npos)) return 0;
  std::string url;
  switch (data[0] % 4) {
    case 0: url = scheme + "://" + user + ":" + password + "@" + rest; break;
    case 1: url = scheme + "://" + user + "@" + rest + "?password=" + password; break;
    case 2: url = scheme + " " + user + " password=" + password + " " + rest; break;
    case 3: url = scheme + " " + user + " password='" + password + "' " + rest; break;
  }

  // A key=value string that is also a URL puts its "password=" wherever the URL's parts fall.
  if (data[0] % 4 >= 2 && url.find("://") != std::string::npos) return 0;

  // A URL shown in a text: never its user information, path or query.
  if (data[0] % 4 < 2) check_hidden(platform::redact_url(url));

  if (const auto pg = platform::pg::ConnectConfig::parse(url)) {
    check_hidden(pg->display());
    // Where libpq took it for the password, the server's messages are scrubbed of it.
    for (const auto& [key, value] : pg->keywords(false)) {
      if (key == "password" && value == password) check_hidden(pg->scrub("auth failed for " + password));
    }
  } else {
    check_hidden(pg.error().to_string());
  }
  if (const auto amqp = platform::amqp::parse_amqp_uri(url)) {
    check_hidden(amqp->display());
  } else {
    check_hidden(amqp.error().to_string());
  }
  if (const auto endpoint = platform::clickhouse::endpoint_url(url); !endpoint) check_hidden(endpoint.error().to_string());
  return 0;
}
