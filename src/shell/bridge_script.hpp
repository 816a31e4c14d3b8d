// The script the shell injects at document start into every page: it defines
// window.__QUORVEL__. Its text is also hashed into the page's policy.
#pragma once

#include <string_view>

namespace quorvel::shell {

std::string_view bridge_script();

}  // namespace quorvel::shell
