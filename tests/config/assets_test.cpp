/*
 * Tests how resolve_asset maps request URLs onto a table of compressed files, decodes them and
 * builds each HTML page's content security policy. A Fixture packs a few small files with
 * pack_stream into an AssetTable that has one global script hash. The first tests use it to check
 * lookup, fallback to index.html, MIME types and damaged streams. Later tests check the fixed
 * policy text and the per-request nonces that replace placeholders in a page. When the build
 * embeds the real page, they also check its table and its policy.
 */
#include <gtest/gtest.h>

#include <regex>

#include "config/assets.hpp"
#include "config/csp.hpp"
#include "shell/bridge_script.hpp"
#include "stream_packing.hpp"

using namespace quorvel;
using namespace quorvel::config;
using quorvel::testing::pack_stream;
using quorvel::testing::sha256_source;

namespace {

// A small table laid out like the page's, with the same lookup rules.
struct Fixture {
  // Owns the packed bytes that entries point into, so it must outlive table and stay unchanged
  // while table is used.
  std::vector<std::pair<std::string, std::string>> compressed;
  std::vector<AssetEntry> entries;
  std::vector<CspHash> global{
      {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='", CspHash::Kind::Script}};
  AssetTable table;

  Fixture() {
    std::vector<std::pair<std::string, std::string>> files = {
        {"/about.html", "<p>about</p>"},
        {"/app-icon.svg", "<svg>mark</svg>"},
        {"/assets/app.js", "console.log(1)"},
        {"/assets/outfit-latin-500-normal.woff2", "wOF2"},
        {"/guide/index.html", "<p>guide</p>"},
        {"/index.html", "<p>index</p>"},
        {"/recording-indicator.html", "<style nonce=\"__QUORVEL_STYLE_NONCE__\">x</style>"},
        {"/scripts.html",
         "<script nonce=\"__QUORVEL_SCRIPT_NONCE__\"></script><script nonce=\"__QUORVEL_SCRIPT_NONCE__\"></script>"},
    };
    for (auto& [k, v] : files) compressed.emplace_back(k, pack_stream(v));
    // Entries are made only after compressed is complete, because growing the vector in the first
    // loop could move the strings whose data the entries point at.
    for (auto& [k, v] : compressed)
      entries.push_back({k, reinterpret_cast<const unsigned char*>(v.data()), v.size()});
    table = AssetTable{entries, global, {}};
  }
};

TEST(ResolveAsset, RequestPathsFindTheirFile) {
  Fixture f;
  struct Case {
    const char* url;
    const char* body;
    const char* mime;
    bool policy;
  } cases[] = {
      {"quorvel://localhost/", "<p>index</p>", "text/html", true},
      {"quorvel://localhost", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/index.html", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/index", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/auth/callback", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/auth/callback?code=1#access_token=x", "<p>index</p>", "text/html",
       true},
      {"quorvel://localhost/assets/", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/app-ic%6Fn.svg", "<svg>mark</svg>", "image/svg+xml", false},
      {"quorvel://localhost/app-icon.svg?v=1", "<svg>mark</svg>", "image/svg+xml", false},
      {"quorvel://localhost/assets/app.js", "console.log(1)", "text/javascript", false},
      {"quorvel://localhost/assets%5Capp.js", "console.log(1)", "text/javascript", false},
      {"quorvel://localhost/assets/outfit-latin-500-normal.woff2", "wOF2", "font/woff2", false},
      {"quorvel://localhost/about", "<p>about</p>", "text/html", true},
      {"quorvel://localhost/guide", "<p>guide</p>", "text/html", true},
      {"quorvel://localhost/guide/", "<p>guide</p>", "text/html", true},
      {"quorvel://localhost/nothing/here.js", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/%FF%FE", "<p>index</p>", "text/html", true},
      {"quorvel://localhost/%", "<p>index</p>", "text/html", true},
  };
  // A path that names no file, or that cannot be decoded, falls back to index.html. Percent
  // escapes are decoded before lookup, and %5C acts as a slash. The query and fragment are
  // dropped. /about finds about.html and /guide finds guide/index.html.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = resolve_asset(f.table, std::string_view("script-src 'self'"), c.url);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bytes, c.body);
    EXPECT_EQ(r->mime_type, c.mime);
    // Only HTML answers carry a policy; scripts, images and fonts have none.
    EXPECT_EQ(r->csp.has_value(), c.policy);
  }
}

// With no policy configured, even an HTML page is sent without one.
TEST(ResolveAsset, NoPolicyConfiguredSendsNoHeader) {
  Fixture f;
  auto r = resolve_asset(f.table, std::nullopt, "quorvel://localhost/");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->csp);
}

// An empty table has no index.html to fall back on, so the lookup yields nothing.
TEST(ResolveAsset, NothingFoundWithoutIndex) {
  AssetTable empty{};
  EXPECT_FALSE(
      resolve_asset(empty, std::string_view("default-src 'self'"), "quorvel://localhost/"));
}

TEST(ResolveAsset, DamagedStreamIsNotServed) {
  // These bytes are not a valid stream at all, so decoding must fail rather than return partial
  // text.
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x01, 0x02};
  EXPECT_FALSE(decode_asset_stream(junk, sizeof junk));
  // A stream cut short is as damaged as one that was never a stream.
  const std::string whole = pack_stream(std::string(5000, 'x') + "end");
  // The whole stream decodes back to its text. Dropping its last two bytes must make decoding
  // fail, not return a shorter text.
  EXPECT_EQ(decode_asset_stream(reinterpret_cast<const unsigned char*>(whole.data()), whole.size()),
            std::string(5000, 'x') + "end");
  EXPECT_FALSE(
      decode_asset_stream(reinterpret_cast<const unsigned char*>(whole.data()), whole.size() - 2));
}

// The policy is five directives, with the back end's port put into connect-src.
// content_security_policy uses the port that dev_backend_port gives.
TEST(Policy, IsTheFiveDirectivesWithTheBuildsBackEndPort) {
  auto policy_at = [](const char* port) {
    return std::string("default-src 'self'; connect-src 'self' http://127.0.0.1:") + port +
           " http://127.0.0.1:1420 https://www.quorvel.com https://*.quorvel.com "
           "https://*.supabase.co wss://*.supabase.co https://www.googleapis.com; "
           "img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
  };
  EXPECT_EQ(content_security_policy_for(3000), policy_at("3000"));
  EXPECT_EQ(content_security_policy_for(3100), policy_at("3100"));
  EXPECT_EQ(content_security_policy(), content_security_policy_for(dev_backend_port()));
}

TEST(Policy, NoncesEachFreshAndInOrderBeforeHashes) {
  Fixture f;
  auto r = resolve_asset(f.table, std::string_view("default-src 'self'"),
                         "quorvel://localhost/scripts.html");
  ASSERT_TRUE(r && r->csp);
  std::smatch m;
  // Each placeholder becomes its own decimal nonce, so the two script elements of one page must
  // get different values.
  std::regex page("nonce=\"(\\d+)\"></script><script nonce=\"(\\d+)\"");
  ASSERT_TRUE(std::regex_search(r->bytes, m, page));
  // The nonces appear in the policy in the same order as in the page, and the table's global hash
  // comes after them.
  std::string a = m[1], b = m[2];
  EXPECT_NE(a, b);
  // script-src did not exist: it is made with 'self', the nonces, then the hash.
  EXPECT_EQ(*r->csp, "default-src 'self'; script-src 'self' 'nonce-" + a + "' 'nonce-" + b + "' " +
                         std::string(f.global[0].source));
}

TEST(Policy, EmbeddedMainPageGetsTheBridgeHash) {
  // Skipped when the build embeds no page, since the table is empty then.
  if (embedded_assets().files.empty()) GTEST_SKIP() << "built without the page";
  auto r = resolve_asset("quorvel://localhost/");
  ASSERT_TRUE(r && r->csp);
  EXPECT_EQ(r->mime_type, "text/html");
  EXPECT_NE(r->bytes.find("<title>Quorvel</title>"), std::string::npos);
  auto hash = sha256_source(shell::bridge_script());
  // A SHA-256 digest is 32 bytes, which is 44 base64 characters; adding sha256- and the two quotes
  // makes 53.
  EXPECT_EQ(hash.size(), 53u);
  // The main page's policy is the built policy with the bridge script's hash appended at its end.
  std::string expected = content_security_policy() + " " + hash;
  EXPECT_EQ(*r->csp, expected);
  EXPECT_NE(r->csp->find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

// The indicator's style nonce must equal the one added to style-src, and no placeholder may
// remain. Two requests must get different nonces.
TEST(Policy, EmbeddedIndicatorNonceMatchesItsStyleElementAndChanges) {
  if (embedded_assets().files.empty()) GTEST_SKIP() << "built without the page";
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto r = resolve_asset("quorvel://localhost/recording-indicator.html");
    ASSERT_TRUE(r && r->csp);
    std::smatch in_page, in_policy;
    ASSERT_TRUE(std::regex_search(r->bytes, in_page, std::regex("<style nonce=\"(\\d+)\">")));
    ASSERT_TRUE(std::regex_search(
        *r->csp, in_policy, std::regex("style-src 'self' 'unsafe-inline' 'nonce-(\\d+)'(;|$)")));
    EXPECT_EQ(in_page[1], in_policy[1]);
    EXPECT_EQ(r->bytes.find("__QUORVEL_"), std::string::npos);
    EXPECT_NE(r->csp->find("script-src 'self' 'sha256-"), std::string::npos);
    seen.push_back(in_page[1]);
  }
  EXPECT_NE(seen[0], seen[1]);
}

// Every embedded key must have one of five extensions and must resolve to its own MIME type.
TEST(Policy, EmbeddedTableCarriesOnlyThePagesFiles) {
  if (embedded_assets().files.empty()) GTEST_SKIP() << "built without the page";
  const auto& table = embedded_assets();
  int faces = 0;
  for (const auto& e : table.files) {
    std::string key(e.key);
    // The extension is taken from the last dot, so a name such as a.min.js counts as .js.
    auto dot = key.rfind('.');
    ASSERT_NE(dot, std::string::npos) << key;
    std::string ext = key.substr(dot);
    EXPECT_TRUE(ext == ".html" || ext == ".js" || ext == ".css" || ext == ".svg" || ext == ".woff2")
        << key;
    faces += ext == ".woff2";
    auto r = resolve_asset("quorvel://localhost" + key);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->mime_type, mime_type_for(key));
  }
  EXPECT_TRUE(table.find("/index.html"));
  EXPECT_TRUE(table.find("/recording-indicator.html"));
  EXPECT_TRUE(table.find("/app-icon.svg"));
  // The page's own fonts travel with it.
  EXPECT_GT(faces, 0);
}

}  // namespace
