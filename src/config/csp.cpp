/*
 * Builds the pages' content security policy as text and converts between that text and a list of
 * directives, so assets.cpp can add nonces and hashes. parse_policy splits on semicolons and white
 * space and takes the first token of each part as the name; write_policy joins the directives back
 * together in order.
 */
#include "config/csp.hpp"

namespace quorvel::config {

#ifndef QUORVEL_DEV_BACKEND_PORT
// Builds that do not define the port use 3000.
#define QUORVEL_DEV_BACKEND_PORT 3000
#endif

int dev_backend_port() { return QUORVEL_DEV_BACKEND_PORT; }

std::string content_security_policy_for(int port) {
  const std::string site(kProductSiteHost);
  return "default-src 'self'; "
         "connect-src 'self' http://127.0.0.1:" +
         std::to_string(port) + " http://127.0.0.1:1420 https://www." + site + " https://*." +
         site +
         " https://*.supabase.co wss://*.supabase.co https://www.googleapis.com; "
         "img-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'; "
         "script-src 'self'";
}

const std::string& content_security_policy() {
  // Built once on first use and kept for the whole process, so callers may hold on to the
  // reference.
  static const std::string policy = content_security_policy_for(dev_backend_port());
  return policy;
}

std::vector<CspDirective> parse_policy(std::string_view policy) {
  std::vector<CspDirective> out;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  std::size_t start = 0;
  // Using <= lets the text after the last semicolon, or an empty policy, form one final part;
  // empty parts are dropped below.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    CspDirective directive;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_space(part[j])) ++j;
      if (j > i) {
        std::string token(part.substr(i, j - i));
        if (directive.name.empty()) {
          directive.name = std::move(token);
        } else {
          directive.sources.push_back(std::move(token));
        }
      }
      i = j;
    }
    // Parts holding only white space give no directive, so "a;;b" yields two directives, each
    // without sources.
    if (!directive.name.empty()) out.push_back(std::move(directive));
    start = end + 1;
  }
  return out;
}

std::string write_policy(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

}  // namespace quorvel::config
