/*
 * Accepts or refuses an address by its text alone, with three independent tests that must all
 * pass; nothing is resolved or opened.
 */
#include "shell/open_url.h"

#include <algorithm>
#include <string>

namespace corvel::shell {

Result<void> check_openable_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  const bool https = url.size() > kScheme.size() &&
                     std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
                       return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
                     });
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  const std::string_view rest = https ? url.substr(kScheme.size()) : std::string_view{};
  const bool has_host = !rest.empty() && rest.front() != '/' && rest.front() != '@' &&
                        rest.front() != ':' && rest.front() != '?' && rest.front() != '#';
  if (!https || !clean || !has_host) return fail("Only https addresses can be opened: " + std::string(url));
  return success();
}

}  // namespace corvel::shell
