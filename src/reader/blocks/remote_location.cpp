// Telling remote locations apart, and keeping their credentials out of
// messages.
#include "reader/blocks/remote_location.h"

#include <cctype>

std::string lower_scheme(const std::string& location) {
  const size_t colon = location.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = location.substr(0, colon);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool is_remote_location(const std::string& location) {
  const std::string scheme = lower_scheme(location);
  return scheme == "http" || scheme == "https" || scheme == "s3" || scheme == "s3+http" ||
         scheme == "s3+https";
}

std::string redacted_location(const std::string& location) {
  if (!is_remote_location(location)) return location;
  const size_t host = location.find("://") + 3;
  std::string out = location;
  const size_t query = out.find('?', host);
  // The query goes first, so that a '/' or '@' inside it cannot mislead the searches below.
  if (query != std::string::npos) out = out.substr(0, query) + "?***";
  const size_t slash = out.find('/', host);
  const size_t at = out.rfind('@', slash == std::string::npos ? out.size() : slash);
  if (at != std::string::npos && at >= host) out = out.substr(0, host) + "***" + out.substr(at);
  return out;
}
