/*
 * Serves embedded files to the page's own origin. resolve_asset turns a request URL into a table
 * key, tries a fixed list of fallbacks and decodes the stored stream. For HTML with a policy, it
 * also writes fresh nonces into the page and returns a matching policy for that response. The
 * table is searched by binary search, so its files must stay sorted by key.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"
#include "config/csp.hpp"
#include "platform/random.hpp"

namespace quorvel::config {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' needs two characters after it; otherwise, or when either is not hex, it is copied
    // literally.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Draws eight bytes from the platform source; the number is written out in decimal as a nonce.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  platform::random_bytes({reinterpret_cast<unsigned char*>(&value), sizeof value});
  return value;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces each placeholder with its own fresh number; gives the numbers in order.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  // The search resumes just past the inserted number, so each placeholder is visited once and gets
  // its own draw.
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    std::string nonce = std::to_string(random_u64());
    html.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

void add_sources(std::vector<CspDirective>& directives, const std::string& name,
                 const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  // Leaves the policy as it is when there is nothing to admit, so no directive is created holding
  // only 'self'.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const CspDirective& d) { return d.name == name; });
  // A directive the policy lacks is appended, which means it no longer falls back to default-src;
  // adding 'self' keeps the page's own files allowed once sources are listed.
  if (it == directives.end()) {
    directives.push_back({name, {}});
    it = directives.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.push_back("'self'");
  for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

}  // namespace

// lower_bound needs files sorted by key; with duplicate keys, the first entry is returned.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == files.end() || it->key != key) return nullptr;
  return &*it;
}

// Only the ending of the name matters; any other ending is served as generic binary.
std::string mime_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::string apply_policy(std::string& html, std::string_view policy,
                         std::span<const CspHash> global_hashes,
                         std::span<const CspHash> page_hashes) {
  auto directives = parse_policy(policy);
  std::vector<std::string_view> script_hashes, style_hashes;
  // Global hashes are listed before the page's own, and each is sorted by kind into the script or
  // style list.
  for (auto list : {global_hashes, page_hashes}) {
    for (const auto& h : list) {
      (h.kind == CspHash::Kind::Script ? script_hashes : style_hashes).push_back(h.source);
    }
  }
  add_sources(directives, "script-src", fill_nonces(html, kScriptNoncePlaceholder), script_hashes);
  add_sources(directives, "style-src", fill_nonces(html, kStyleNoncePlaceholder), style_hashes);
  return write_policy(directives);
}

std::optional<shell::AssetResponse> resolve_asset(const AssetTable& table,
                                                  std::optional<std::string_view> policy,
                                                  std::string_view url) {
  // 1. Query and fragment never take part.
  url = url.substr(0, url.find_first_of("?#"));
  // 2. Away with the origin.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    // Everything up to the first slash after the scheme is the origin; a URL with no path becomes
    // empty and so maps to index.html.
    auto path_start = url.find('/', scheme + 3);
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  // 3. One trailing "/".
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // 4.
  std::string path = text::lossy_utf8(percent_decode(url));
  // 5.
  if (path.empty()) {
    // An empty path means the root page; otherwise one leading slash is dropped, because the key
    // is rebuilt with exactly one.
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // 6. "\" separates segments as "/" does.
  std::replace(path.begin(), path.end(), '\\', '/');
  // For example, "/settings/?x=1" becomes "settings" and the key "/settings"; the candidates are
  // then "/settings", "/settings.html", "/settings/index.html" and finally "/index.html".
  std::string key = "/" + path;

  // 7-9.
  const AssetEntry* entry = nullptr;
  std::string served;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((entry = table.find(candidate))) {
      served = candidate;
      break;
    }
  }
  // The last candidate catches any unknown path, so this returns nullopt only when the table has
  // no index.html either.
  if (!entry) return std::nullopt;

  // 10-11.
  auto bytes = decode_asset_stream(entry->data, entry->size);
  if (!bytes) return std::nullopt;
  // The MIME type follows the candidate that matched, so "/settings" served from "/settings.html"
  // is text/html.
  shell::AssetResponse response{std::move(*bytes), mime_type_for(served), std::nullopt};

  // 12.
  if (ends_with(served, ".html") && policy) {
    std::span<const CspHash> own;
    // If several page entries match, the last one wins; a page with none gets only the global
    // hashes.
    for (const auto& p : table.page_hashes)
      if (p.key == served) own = p.hashes;
    response.csp = apply_policy(response.bytes, *policy, table.global_hashes, own);
  }
  return response;
}

// Uses the embedded table and the policy of this build.
std::optional<shell::AssetResponse> resolve_asset(std::string_view url) {
  return resolve_asset(embedded_assets(), content_security_policy(), url);
}

}  // namespace quorvel::config
