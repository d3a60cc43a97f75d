#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RedactUrl, ShowsSchemeHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      // A node's access key often rides in the path.
      {"https://node.example/rpc", "https://node.example"},
      {"https://node.example/v2/8f3c9a1e2b7d4c6f", "https://node.example"},
      {"https://node.example:8899/rpc?api-key=secret", "https://node.example:8899"},
      {"https://user:pass@node.example/rpc", "https://node.example"},
      {"https://user@node.example", "https://node.example"},
      {"http://u:p@w@127.0.0.1:80/a/b?x=1#frag", "http://127.0.0.1:80"},
      {"https://hooks.example/services/T0/B0/XYZ#top", "https://hooks.example"},
      {"https://node.example/path@with-at?k=v", "https://node.example"},
      {"https://node.example?token=a://b@c", "https://node.example"},
      {"https://node.example#u:p@h", "https://node.example"},
      {"http://[::1]:8080/key", "http://[::1]:8080"},
      {"HTTPS://node.example/", "HTTPS://node.example"},
      {"user:pass@node.example/rpc", "(unparseable URL)"},
      {"x://host=h password='s3cr3t'", "(unparseable URL)"},
      {"https://node.example\xff/rpc", "(unparseable URL)"},
      {"secretuser:secretpw", "(unparseable URL)"},
      {"://u:p@h", "(unparseable URL)"},
      {"1http://h/", "(unparseable URL)"},
      {"h/x?a=http://u:p@e", "(unparseable URL)"},
      {"", "(unparseable URL)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(platform::redact_url(url), shown) << url;
}

}  // namespace
