#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RedactUrl, DropsCredentialsQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://node.example/rpc", "https://node.example/rpc"},
      {"https://node.example:8899/rpc?api-key=secret", "https://node.example:8899/rpc"},
      {"https://user:pass@node.example/rpc", "https://node.example/rpc"},
      {"https://user@node.example", "https://node.example"},
      {"http://u:p@w@127.0.0.1:80/a/b?x=1#frag", "http://127.0.0.1:80/a/b"},
      {"https://hooks.example/services/T0/B0/XYZ#top", "https://hooks.example/services/T0/B0/XYZ"},
      {"https://node.example/path@with-at?k=v", "https://node.example/path@with-at"},
      {"https://node.example?token=a://b@c", "https://node.example"},
      {"HTTPS://node.example/", "HTTPS://node.example/"},
      {"user:pass@node.example/rpc", "(unparseable URL)"},
      {"secretuser:secretpw", "(unparseable URL)"},
      {"://u:p@h", "(unparseable URL)"},
      {"1http://h/", "(unparseable URL)"},
      {"h/x?a=http://u:p@e", "(unparseable URL)"},
      {"", "(unparseable URL)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(platform::redact_url(url), shown) << url;
}

}  // namespace
