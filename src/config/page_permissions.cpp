/*
 * Decides whether a page may call a shell command or open a URL. A static table of operations per
 * family is expanded once into a PagePermissions whose allowed map gives each service command one
 * grant, for local pages in window "main", and whose open-URL allow list holds a few schemes.
 * check_access sorts the caller with is_local_page and looks at refused entries before allowed
 * ones. It matches each entry's remote URL, window and web view patterns through glob_match.
 * check_open_url lets a URL through only when some allow rule fits and no deny rule does.
 */
#include "config/page_permissions.hpp"

#include <algorithm>
#include <cctype>

#include "shell/service_name.hpp"

namespace quorvel::config {
namespace {

// The granted operations, by family: the core default set (nine families), and
// the default sets of the URL-opening and desktop-notification services.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
granted_operations() {
  // Built on the first call and returned by reference; the string_views point into string
  // literals, so they stay valid for the whole run.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type",
        "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_app_window_list_menu",
        "set_as_app_help_menu"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_with_template",
        "set_icon_as_template", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_show_menu_on_left_click", "set_temp_dir_path"}},
      {"webview", {"list", "position", "size", "toggle_devtools"}},
      {"window",
       {"list",
        "title",
        "theme",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize"}},
      {"notification",
       {"is_permission_granted", "request_permission", "permission_state", "check_permissions",
        "notify", "show", "batch", "cancel", "get_pending", "get_active", "remove_active",
        "register_action_types", "register_listener", "create_channel", "delete_channel",
        "list_channels"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
  };
  return table;
}

// Casting each byte through unsigned char keeps bytes at or above 0x80 from reaching tolower as
// negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An entry applies only to pages of its own kind: a local entry never passes a remote page, and a
// remote entry also needs remote_url to match the whole page address. The window label must then
// match some web view pattern or some window pattern, so an entry with both lists empty passes
// nothing.
bool entry_passes(const GrantEntry& entry, bool local, const shell::CallOrigin& origin) {
  if (entry.local != local) return false;
  if (!local && !glob_match(entry.remote_url, origin.page_url)) return false;
  // Each web view here is its window's only one and carries its label.
  for (const auto& p : entry.webviews)
    if (glob_match(p, origin.window_label)) return true;
  for (const auto& p : entry.windows)
    if (glob_match(p, origin.window_label)) return true;
  return false;
}

}  // namespace

// Greedy matching with one backtrack point: on a mismatch after a '*', the text position after
// that star moves one character on and matching resumes. Example: "a*c" against "abcc" first
// matches the c at index 2, then runs out of pattern with text left, backtracks, and finally
// aligns c with the last character, so it matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Neither branch of the loop lets an empty pattern consume text, so an empty pattern matches
  // only empty text.
  return p == pattern.size();
}

bool is_local_page(std::string_view address) {
  auto colon = address.find(':');
  auto first_delim = address.find_first_of("/?#");
  if (colon == std::string_view::npos ||
      (first_delim != std::string_view::npos && first_delim < colon)) {
    // A relative address stays on the page's own origin; an empty one is no page yet.
    return !address.empty();
  }
  std::string scheme = lower(address.substr(0, colon));
  auto rest = address.substr(colon + 1);
  if (scheme != "quorvel" || rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any '@' in the authority marks user info, and the address is refused without parsing further.
  if (authority.find('@') != std::string_view::npos) return false;
  // The port, if any, is cut off at the first colon before the host is compared.
  auto host = lower(authority.substr(0, authority.find(':')));
  return host == "localhost" || host == "quorvel.localhost";
}

// Built once on first use; a function-local static is initialised only once even if threads race
// on the first call. The refused map and the deny list stay empty.
const PagePermissions& page_permissions() {
  static const PagePermissions permissions = [] {
    PagePermissions p;
    for (const auto& [family, operations] : granted_operations()) {
      for (auto op : operations) {
        // A name is the service prefix, the family, '|' and the operation, e.g. the prefix
        // followed by "event|emit".
        std::string name =
            std::string(shell::kServicePrefix) + std::string(family) + "|" + std::string(op);
        // Fields in order: local true, no remote URL, windows {"main"}, no web views; only a local
        // page whose window label is exactly main passes.
        p.allowed[name].push_back(GrantEntry{true, {}, {"main"}, {}});
      }
    }
    // Each rule has no with value, so it fits only calls that name no program.
    for (const char* rule : {"mailto:*", "tel:*", "http://*", "https://*"})
      p.open_url_allow.push_back(UrlRule{rule, std::nullopt});
    return p;
  }();
  return permissions;
}

// Returns nullopt to allow, or else the refusal text. A refused entry that passes wins over any
// allowed one. A name missing from allowed, or with no passing entry, gets the same text. Example:
// a remote page calling a service operation fails entry_passes on the local-only grant and is
// refused.
std::optional<std::string> check_access(const PagePermissions& permissions,
                                        const shell::CallOrigin& origin, std::string_view name) {
  bool local = is_local_page(origin.page_url);
  bool service = shell::parse_service_name(name).has_value();
  // The program's own commands are not in the list: from its own pages they
  // need no grant; from any other page they find none.
  if (!service && local) return std::nullopt;
  // Built before the lookups because every refusing path returns this same text.
  auto refusal = "Command " + std::string(name) + " not allowed by ACL";
  if (auto it = permissions.refused.find(name); it != permissions.refused.end()) {
    for (const auto& e : it->second)
      if (entry_passes(e, local, origin)) return refusal;
  }
  auto it = permissions.allowed.find(name);
  if (it == permissions.allowed.end()) return refusal;
  for (const auto& e : it->second)
    if (entry_passes(e, local, origin)) return std::nullopt;
  return refusal;
}

std::optional<std::string> check_open_url(const PagePermissions& permissions, std::string_view url,
                                          const std::optional<std::string>& with) {
  // A rule fits when its pattern matches the whole URL and its with equals the requested one; two
  // absent values count as equal.
  auto fits = [&](const UrlRule& rule) { return glob_match(rule.url, url) && rule.with == with; };
  bool denied =
      std::any_of(permissions.open_url_deny.begin(), permissions.open_url_deny.end(), fits);
  bool allowed =
      std::any_of(permissions.open_url_allow.begin(), permissions.open_url_allow.end(), fits);
  if (!denied && allowed) return std::nullopt;
  return "Not allowed to open url " + std::string(url) + (with ? " with " + *with : std::string());
}

}  // namespace quorvel::config
