/*
 * Turns an AMQP URL into an AmqpUri, and an AmqpUri back into a short printable form. The parse
 * first cuts the raw text at its delimiters and only then percent-decodes the pieces, so an
 * encoded delimiter is plain data. The pieces are views into the caller's text, while the AmqpUri
 * receives decoded copies. Parts missing from the URL leave the defaults in place, and the first
 * bad part ends the parse with an error instead of a half-filled result.
 */
#include "platform/amqp/uri.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace platform::amqp {
namespace {

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// is given no end for `b` and would read past it.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Gives -1 for anything but a hex digit; percent_decode checks for that before it does arithmetic
// with the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `what` names the part of the URL, never its value: it may be a credential.
std::expected<std::string, Error> percent_decode(std::string_view in, std::string_view what) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: in "%2" the index i + 2 is 2, equal to the size, so
    // it is refused before in[i + 2] is read.
    if (i + 2 >= in.size() || hex_value(in[i + 1]) < 0 || hex_value(in[i + 2]) < 0) {
      return std::unexpected(Error(fmt::format("invalid AMQP URL: bad percent-encoding in the {}", what)));
    }
    // "%2f" gives 2 * 16 + 15 = 47, which is '/'. Decoding is a single pass, so "%252f" becomes
    // "%2f" and no further.
    out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
    i += 2;
  }
  return out;
}

template <class T>
std::expected<T, Error> parse_number(std::string_view text, std::string_view what) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "60s".
  // Signs and leading spaces fail for these unsigned types, and so does a value too large for T,
  // such as 65536 for 16 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error(fmt::format("invalid AMQP URL: {} must be a number from 0 to {}", what,
                                             std::numeric_limits<T>::max())));
  }
  return value;
}

std::string percent_encode_vhost(std::string_view vhost) {
  std::string out;
  // Taken as unsigned so that a byte above 0x7f formats as two hex digits and not as a negative
  // number.
  for (unsigned char c : vhost) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

// Views into the URL, still percent-encoded. The flags tell an absent part from an empty one,
// except that a path counts as present only when it is not empty.
struct Split {
  std::string_view scheme, userinfo, authority, path, query;
  bool has_userinfo = false, has_path = false, has_query = false;
};

std::optional<Split> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Split s;
  s.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // The fragment goes before anything else is looked for, so a '#' meant as part of a password or
  // vhost has to be written "%23".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The authority is closed off before '@' is searched for, so an '@' in the path or query is not
  // taken for the end of the user information.
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The user information runs to the last '@': an unencoded '@' in a password stays in it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    s.userinfo = authority.substr(0, at);
    s.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  s.authority = authority;
  auto q = rest.find('?');
  s.path = rest.substr(0, q);
  s.has_path = !s.path.empty();
  if (q != std::string_view::npos) {
    s.query = rest.substr(q + 1);
    s.has_query = true;
  }
  return s;
}

// Parameters are applied from left to right, so the last of a repeated key wins. On an error `uri`
// may already hold earlier parameters; the caller then drops it.
std::expected<void, Error> apply_query(AmqpUri& uri, std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Split before decoding, so "%26" or "%3d" can stand inside a value. Ignored parameters are
    // decoded too, and bad encoding in one still fails the URL.
    auto key = percent_decode(pair.substr(0, eq), "query");
    if (!key) return std::unexpected(key.error());
    // A key without '=' has an empty value, which the numeric parameters refuse.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), "query");
    if (!value) return std::unexpected(value.error());
    if (*key == "heartbeat") {
      auto v = parse_number<std::uint16_t>(*value, "heartbeat");
      if (!v) return std::unexpected(v.error());
      uri.heartbeat_seconds = *v;
    } else if (*key == "frame_max") {
      auto v = parse_number<std::uint32_t>(*value, "frame_max");
      if (!v) return std::unexpected(v.error());
      // The protocol's floor; smaller values would make the handshake fail with a vaguer error.
      if (*v != 0 && *v < 4096) return std::unexpected(Error("invalid AMQP URL: frame_max must be 0 or at least 4096"));
      uri.frame_max = *v;
    } else if (*key == "channel_max") {
      auto v = parse_number<std::uint16_t>(*value, "channel_max");
      if (!v) return std::unexpected(v.error());
      uri.channel_max = *v;
    } else if (*key == "connection_timeout" || *key == "socket_timeout") {
      // A time-out of 0 would fail every connection or every call at once.
      auto v = parse_number<std::uint32_t>(*value, *key);
      // The error of parse_number is replaced because it would name 0 as the lowest allowed value.
      if (!v || *v == 0) {
        return std::unexpected(Error(fmt::format("invalid AMQP URL: {} must be a number of milliseconds from 1 to 4294967295", *key)));
      }
      (*key == "connection_timeout" ? uri.connection_timeout : uri.socket_timeout) = std::chrono::milliseconds(*v);
    } else if (*key == "auth_mechanism") {
      if (!iequals(*value, "plain")) {
        return std::unexpected(Error("invalid AMQP URL: the only supported auth_mechanism is plain"));
      }
    }
    // Other parameters belong to other clients and are ignored, as those clients ignore ours.
  }
  return {};
}

}  // namespace

std::string AmqpUri::display() const {
  // A colon can only be told from the port separator inside brackets, so host "::1" is shown as
  // "[::1]:5672".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}/{}", tls ? "amqps" : "amqp", h, port, percent_encode_vhost(vhost));
}

std::expected<AmqpUri, Error> parse_amqp_uri(std::string_view url) {
  auto s = split_url(url);
  if (!s) return std::unexpected(Error("invalid AMQP URL: expected amqp://host or amqps://host"));
  AmqpUri uri;
  if (iequals(s->scheme, "amqp")) {
    uri.tls = false;
  } else if (iequals(s->scheme, "amqps")) {
    uri.tls = true;
  } else {
    return std::unexpected(Error("invalid AMQP URL: the scheme must be amqp or amqps"));
  }
  // Set from the scheme before the authority is read, so that an explicit port can still override
  // it.
  uri.port = uri.tls ? 5671 : 5672;

  if (s->has_userinfo) {
    // The first colon separates, so "a:b:c" is user "a" with password "b:c"; a colon in the user
    // name must be encoded.
    auto colon = s->userinfo.find(':');
    auto user = percent_decode(s->userinfo.substr(0, colon), "user name");
    if (!user) return std::unexpected(user.error());
    // An empty user name keeps the default, but a colon with nothing after it does set an empty
    // password.
    if (!user->empty()) uri.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(s->userinfo.substr(colon + 1), "password");
      if (!password) return std::unexpected(password.error());
      uri.password = std::move(*password);
    }
  }

  std::string_view authority = s->authority;
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("invalid AMQP URL: unclosed '[' in the host"));
    // For "[::1]:5671" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // `after` is ":5671".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(Error("invalid AMQP URL: unexpected text after the host"));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  auto decoded_host = percent_decode(host, "host");
  if (!decoded_host) return std::unexpected(decoded_host.error());
  if (!decoded_host->empty()) uri.host = std::move(*decoded_host);
  // "host:" with nothing after the colon keeps the port of the scheme.
  if (!port.empty()) {
    auto p = parse_number<std::uint16_t>(port, "the port");
    if (!p || *p == 0) return std::unexpected(Error("invalid AMQP URL: the port must be a number from 1 to 65535"));
    uri.port = *p;
  }

  // No path or a bare "/" is the default vhost "/"; otherwise the rest of the path, decoded, so
  // the default vhost is also reachable as "%2f".
  if (s->has_path && s->path != "/") {
    // Only the leading slash is dropped: "/a/b" names the vhost "a/b".
    auto vhost = percent_decode(s->path.substr(1), "vhost");
    if (!vhost) return std::unexpected(vhost.error());
    uri.vhost = std::move(*vhost);
  }

  if (s->has_query) {
    if (auto r = apply_query(uri, s->query); !r) return std::unexpected(r.error());
  }
  return uri;
}

}  // namespace platform::amqp
