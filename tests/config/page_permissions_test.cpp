/*
 * Tests the permission set that page_permissions returns and the checks built on it. check_access
 * takes a window label and a page URL and returns a refusal message, or nothing when the command
 * is allowed. check_open_url does the same for opening a URL, optionally with a named program.
 * glob_match is the pattern matcher, where * spans any run of characters.
 */
#include <gtest/gtest.h>

#include "config/page_permissions.hpp"

using namespace quorvel;
using namespace quorvel::config;

namespace {

TEST(PagePermissions, GrantsTheCoreAndServiceSets) {
  // The count fixes the size of the grant list, so adding or removing a grant must update it.
  EXPECT_EQ(page_permissions().allowed.size(), 110u);
  EXPECT_TRUE(page_permissions().refused.empty());
}

TEST(PagePermissions, AccessByOriginWindowAndName) {
  const std::string local = "quorvel://localhost/";
  struct Case {
    const char* label;
    std::string page;
    const char* name;
    bool allowed;
  } cases[] = {
      {"main", local, "shell:app|version", true},
      {"main", local + "auth/callback?code=1", "shell:event|listen", true},
      {"main", local, "shell:event|unlisten", true},
      {"main", local, "shell:opener|open_url", true},
      {"main", local, "shell:notification|is_permission_granted", true},
      {"main", "quorvel://LOCALHOST/", "shell:app|version", true},
      {"main", local, "load_desktop_session", true},
      // A name that is not in the service form is an own command.
      {"main", local, "shell:app", true},
      {"recording-frame-0", local + "recording-indicator.html", "start_native_recording", true},
      {"main", local, "shell:os|platform", false},
      {"main", local, "shell:window|set_title", false},
      {"main", local, "shell:window|close", false},
      {"main", local, "shell:opener|open_path", false},
      {"main", local, "shell:App|version", false},
      {"recording-frame-0", local + "recording-indicator.html", "shell:app|version", false},
      {"mainwindow", local, "shell:app|version", false},
      {"main", "https://accounts.google.com/o/oauth2", "load_desktop_session", false},
      {"main", "https://accounts.google.com/o/oauth2", "shell:app|version", false},
      {"main", "quorvel://localhost.example.com/", "shell:app|version", false},
      {"main", "quorvel://user@localhost/", "shell:app|version", false},
      {"main", "http://localhost/", "load_desktop_session", false},
      {"main", "about:blank", "load_desktop_session", false},
      {"main", "", "load_desktop_session", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.page + " " + c.name);
    auto refused = check_access(page_permissions(), {c.label, c.page}, c.name);
    if (c.allowed) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused);
      // Every refusal has the same message, whatever the reason it was refused.
      EXPECT_EQ(*refused, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, UrlScope) {
  struct Case {
    const char* url;
    std::optional<std::string> with;
    std::optional<std::string> refusal;
  } cases[] = {
      {"https://example.com/download/setup.exe", std::nullopt, std::nullopt},
      {"http://example.com", std::nullopt, std::nullopt},
      {"mailto:someone@example.com", std::nullopt, std::nullopt},
      {"tel:+15551234", std::nullopt, std::nullopt},
      {"HTTPS://example.com/x", std::nullopt, "Not allowed to open url HTTPS://example.com/x"},
      {"ftp://example.com/file", std::nullopt, "Not allowed to open url ftp://example.com/file"},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"https:example.com", std::nullopt, "Not allowed to open url https:example.com"},
      {"https://example.com", std::string("firefox"),
       "Not allowed to open url https://example.com with firefox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Plain http, https, mailto and tel URLs may open. The scheme is matched with case. ftp, file
    // and https without // are refused, as is naming a program to open with.
    EXPECT_EQ(check_open_url(page_permissions(), c.url, c.with), c.refusal);
  }
}

TEST(PagePermissions, GlobStarSpansAnything) {
  EXPECT_TRUE(glob_match("https://*", "https://"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b/c?d"));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_FALSE(glob_match("main", "main2"));
}

}  // namespace
