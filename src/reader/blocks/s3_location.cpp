// From an S3 location to the signed http(s) request that reads it; the
// settings are read from the environment and the AWS files at each open.
#include "reader/blocks/s3_location.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "reader/blocks/remote_location.h"

namespace {

// Turns an S3 location into a URL plus the credentials and region needed to sign its request.
// s3_request_of splits the location and settles the profile first, because both the credentials
// and the region lookup may need it to pick a section of an AWS file. Settings that are unset,
// empty or absent from a file all come back as empty strings, which is what moves each lookup on
// to its next source.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string trimmed(const std::string& text) {
  // Stripping '\r' lets files with Windows line ends match too.
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The value of `key` in section `section` of an INI-style AWS file; empty
// when the file, the section or the key is missing.
std::string ini_value(const std::string& path, const std::string& section, const std::string& key) {
  std::ifstream in(path);
  std::string line, current;
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = trimmed(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t equals = line.find('=');
    // The first match wins, and only the first '=' splits the line, so a value may itself contain
    // '='.
    if (current == section && equals != std::string::npos &&
        trimmed(line.substr(0, equals)) == key)
      return trimmed(line.substr(equals + 1));
  }
  return "";
}

std::string aws_file(const char* variable, const char* name) {
  const std::string given = environment(variable);
  if (!given.empty()) return given;
  const std::string home = environment("HOME");
  // Without HOME the path is empty, the file does not open and ini_value finds nothing.
  return home.empty() ? std::string() : home + "/.aws/" + name;
}

void find_credentials(const std::string& profile, s3_request& request) {
  std::string key = environment("AWS_ACCESS_KEY_ID");
  std::string secret = environment("AWS_SECRET_ACCESS_KEY");
  std::string token = environment("AWS_SESSION_TOKEN");
  // Key and secret must come from one source: if either is missing from the environment, all three
  // values, token included, are replaced by the file's.
  if (key.empty() || secret.empty()) {
    const std::string file = aws_file("AWS_SHARED_CREDENTIALS_FILE", "credentials");
    key = ini_value(file, profile, "aws_access_key_id");
    secret = ini_value(file, profile, "aws_secret_access_key");
    token = ini_value(file, profile, "aws_session_token");
  }
  if (!key.empty() && !secret.empty()) request.user = key + ":" + secret;
  request.session_token = token;
}

std::string find_region(const std::string& profile) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    const std::string region = environment(name);
    if (!region.empty()) return region;
  }
  const std::string file = aws_file("AWS_CONFIG_FILE", "config");
  const std::string region =
      ini_value(file, profile == "default" ? profile : "profile " + profile, "region");
  return region.empty() ? "us-east-1" : region;
}

}  // namespace

bool is_s3_location(const std::string& location) {
  const std::string scheme = lower_scheme(location);
  return scheme == "s3" || scheme == "s3+http" || scheme == "s3+https";
}

// The location must contain "://", which is_s3_location confirms. The request is reset first, so
// nothing from an earlier call survives, even on failure.
bool s3_request_of(const std::string& location, s3_request& request, std::string& why) {
  request = s3_request{};
  const std::string scheme = lower_scheme(location);
  std::string rest = location.substr(location.find("://") + 3);
  const size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string profile;
  const size_t at = bucket.rfind('@');
  if (at != std::string::npos) {
    profile = bucket.substr(0, at);
    bucket = bucket.substr(at + 1);
  }
  const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (bucket.empty() || key.empty()) {
    why = "an S3 location needs a bucket and a key (s3://bucket/key)";
    return false;
  }
  if (profile.empty()) profile = environment("AWS_PROFILE");
  if (profile.empty()) profile = environment("AWS_DEFAULT_PROFILE");
  if (profile.empty()) profile = "default";

  std::string host = environment("HTS_S3_HOST");
  if (host.empty()) host = "s3.amazonaws.com";
  // Plain "s3" gets https too; only "s3+http" goes unencrypted.
  const std::string web = scheme == "s3+http" ? "http://" : "https://";
  request.url = environment("HTS_S3_ADDRESS_STYLE") == "path"
                    ? web + host + "/" + bucket + "/" + key
                    : web + bucket + "." + host + "/" + key;
  find_credentials(profile, request);
  request.region = find_region(profile);
  return true;
}
