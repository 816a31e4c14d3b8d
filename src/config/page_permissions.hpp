// What the program's pages may call in the shell: one grant to the page in
// window "main" while it comes from the embedded files, and the URL scope of
// the URL-opening service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace quorvel::config {

struct GrantEntry {
  bool local = true;                  // the program's own pages; else remote
  std::string remote_url;             // pattern the page's address must match when remote
  std::vector<std::string> windows;   // window label patterns
  std::vector<std::string> webviews;  // web view label patterns
};

struct UrlRule {
  std::string url;                  // glob over the whole address
  std::optional<std::string> with;  // program condition
};

struct PagePermissions {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> refused;
  std::vector<UrlRule> open_url_allow;
  std::vector<UrlRule> open_url_deny;
};

const PagePermissions& page_permissions();

// "*" matches any run of characters, slashes included; case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);
// Whether a page address is one of the program's own pages.
bool is_local_page(std::string_view address);

// nullopt: allowed; otherwise the rejection text.
std::optional<std::string> check_access(const PagePermissions& permissions,
                                        const shell::CallOrigin& origin, std::string_view name);
std::optional<std::string> check_open_url(const PagePermissions& permissions, std::string_view url,
                                          const std::optional<std::string>& with);

}  // namespace quorvel::config
