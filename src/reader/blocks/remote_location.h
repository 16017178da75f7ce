// Locations of files on a server rather than on disk: http, https and S3
// URLs, which htslib's hFILE back-ends (libcurl, S3) read. Such a location
// may carry credentials (user:password@, a signed query string), which
// must never reach a message or a result: redacted_location() is the form
// every message and condition shows.
#pragma once
#include <string>

// The location's scheme in lower case ("https", "s3+http"); empty when it
// has none.
std::string lower_scheme(const std::string& location);

// True for http://, https://, s3://, s3+http:// and s3+https:// locations.
bool is_remote_location(const std::string& location);

// The location with its credentials left out: "user:password@" becomes
// "***@" and a query string "?***". Other text is returned as it is.
std::string redacted_location(const std::string& location);
