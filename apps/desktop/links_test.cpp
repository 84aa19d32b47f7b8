#include "desktop/links.hpp"

#include <gtest/gtest.h>

#include <string>

namespace desktop::links {
namespace {

TEST(LinksTest, TheLinkRule) {
  const std::string long_url = "https://kivora.example/" + std::string(2048 - 23, 'a');
  ASSERT_EQ(long_url.size(), 2048u);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://a", true},
      {"https://kivora.example/help?x=1#top", true},
      {"https://kivora.example/u@ser", true},  // the "@" is in the path
      {"https://kivora.example?q=a@b", true},
      {long_url, true},
      {long_url + "a", false},
      {"http://kivora.example/", false},
      {"HTTPS://kivora.example/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@kivora.example/", false},
      {"https://user:pw@kivora.example/", false},
      {"https://kivora.example/a b", false},
      {"https://kivora.example/a\tb", false},
      {"https://kivora.example/a\\b", false},
      {"https://kivora.example/a\xC2\x85" "b", false},      // U+0085
      {"https://kivora.example/a\xC2\xA0" "b", false},      // no-break space
      {"https://kivora.example/a\xE3\x80\x80" "b", false},  // ideographic space
      {"https://kivora.example/\x7f", false},
      {"https://kivora.example/\n", false},
      {"https://kivora.example/\xff", false},
      {"https://kivora.example/caf\xC3\xA9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_url(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace desktop::links
