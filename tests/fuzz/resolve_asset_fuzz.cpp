// Asset lookup over arbitrary addresses: whatever the page or a link asks
// for, the answer is one of the embedded files (or nothing), never bytes
// from elsewhere, and HTML always carries its policy.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/assets.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace quorvel;

namespace {

// Every file of the table, decoded once.
const std::set<std::string>& table_contents() {
  static const auto* contents = [] {
    auto* set = new std::set<std::string>;
    for (const auto& entry : config::embedded_assets().files) {
      auto bytes = config::decode_asset_stream(entry.data, entry.size);
      FUZZ_CHECK(bytes.has_value(), "an embedded file does not decode");
      set->insert(std::move(*bytes));
    }
    return set;
  }();
  return *contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto& table = config::embedded_assets();

  // Without a policy the bytes are served as stored.
  auto plain = config::resolve_asset(table, std::nullopt, url);
  FUZZ_CHECK(plain.has_value(), "no answer although the table has index.html");
  FUZZ_CHECK(table_contents().count(plain->bytes) == 1, "served bytes that are no embedded file");
  FUZZ_CHECK(!plain->csp, "a policy without one being asked for");

  // The program's own lookup: the same file, with the policy on HTML.
  auto served = config::resolve_asset(url);
  FUZZ_CHECK(served.has_value(), "the program's lookup found nothing");
  FUZZ_CHECK(served->mime_type == plain->mime_type, "the policy changed the file");
  FUZZ_CHECK(served->csp.has_value() == (served->mime_type == "text/html"),
             "HTML without a policy, or a policy on another file");
  return 0;
}
