/*
 * Assembles the shell's start-up context from build constants: identity, package data, the one
 * main window, the icon, and three callbacks for serving assets, permitting calls and opening
 * URLs. The callbacks capture pointers to the asset table and the permission set, not copies, so
 * both must outlive the context.
 */
#include "config/app_context.hpp"

#include "config/assets.hpp"
#include "config/csp.hpp"
#include "config/page_permissions.hpp"
#include "config/window_icon.hpp"

namespace quorvel::config {

shell::AppContext build_app_context(const AssetTable& table) {
  shell::AppContext context;
  context.identifier = std::string(kIdentifier);
  context.product_name = std::string(kProductName);
  context.package = {std::string(kProductName), std::string(kVersion), 0, 2, 22, "you",
                     "quorvel-desktop"};

  shell::WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 780;
  main.height = 520;
  main.min_width = 720;
  main.min_height = 480;
  main.center = true;
  main.background_color = "#0c1118";  // the page's own background
  context.windows.push_back(main);

  context.icon = window_icon();

  const AssetTable* assets = &table;
  // Every request is resolved against the one shared policy string; nonces and hashes go into a
  // new policy for each response and leave that string unchanged.
  context.resolve_asset = [assets](std::string_view url) {
    return resolve_asset(*assets, content_security_policy(), url);
  };
  const PagePermissions* permissions = &page_permissions();
  context.check_access = [permissions](const shell::CallOrigin& origin, std::string_view name) {
    return check_access(*permissions, origin, name);
  };
  context.check_open_url = [permissions](std::string_view url,
                                         const std::optional<std::string>& with) {
    return check_open_url(*permissions, url, with);
  };
  return context;
}

shell::AppContext build_app_context() { return build_app_context(embedded_assets()); }

}  // namespace quorvel::config
