/*
 * Compares the whole policy text, so the order of directives, the order of sources and the spacing
 * all count. The list of origins goes to connect-src alone, while the two single origins appear in
 * both media-src and img-src.
 */
#include "shell/content_security_policy.h"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

TEST(ContentSecurityPolicy, FourDirectivesInOrderWithTheLocalFileOrigins) {
  const PolicySources sources{{"https://hub.example", "https://*.hub.example"},
                              "http://127.0.0.1:41234",
                              "corvel-file://localhost"};
  EXPECT_EQ(build_content_security_policy(sources),
            "default-src 'self'; "
            "connect-src 'self' https://hub.example https://*.hub.example; "
            "media-src 'self' http://127.0.0.1:41234 corvel-file://localhost; "
            "img-src 'self' data: http://127.0.0.1:41234 corvel-file://localhost");
}

TEST(ContentSecurityPolicy, EmptyOriginsAreLeftOut) {
  // One empty string stands in the list and one in a single origin's place; each must vanish
  // together with its separating space, since a doubled space would fail the comparison.
  const PolicySources sources{{"", "https://a.example"}, "", "corvel-file://localhost"};
  EXPECT_EQ(build_content_security_policy(sources),
            "default-src 'self'; connect-src 'self' https://a.example; "
            "media-src 'self' corvel-file://localhost; img-src 'self' data: corvel-file://localhost");
}

}  // namespace
}  // namespace corvel::shell
