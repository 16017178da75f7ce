/*
 * Turns a location into a request target and sends it as one blocking libcurl transfer.
 * target_of() settles the URL and, for S3, the signing data; perform() configures the handle, and
 * while the transfer runs libcurl calls on_header() and on_body(), which fill the http_response
 * that perform() returns. The header lines of an answer come before its body, so on_body() can
 * rely on the status. Judging the answer is left to the caller, who has to look at code, status,
 * got and overflow together.
 */
#include "reader/blocks/curl_request.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "reader/blocks/remote_location.h"

namespace {

// The SHA-256 of an empty body, which S3 wants named in every GET and HEAD.
constexpr const char* empty_body_sha256 =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct body_sink {
  char* to;
  uint64_t room;
  http_response* response;
};

// libcurl delivers the body in pieces of its own choosing; got is both the count so far and the
// place where the next piece goes. Returning anything but n makes libcurl fail the transfer with a
// write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  body_sink& sink = *static_cast<body_sink*>(user);
  const uint64_t n = uint64_t(size) * count;
  http_response& r = *sink.response;
  if (r.status < 200 || r.status >= 300) return n;  // an error page: not the file's bytes
  // got never exceeds room, so the subtraction cannot wrap. With room 4096 and got 4000, a piece
  // of 200 bytes is refused whole, because only 96 more fit.
  if (n > sink.room - r.got) {
    r.overflow = true;
    return 0;  // more than was asked for: libcurl stops the transfer
  }
  std::memcpy(sink.to + r.got, data, n);
  r.got += n;
  return n;
}

// Receives one header line per call, the status line included, in a buffer that is not
// null-terminated. "Content-Range: bytes 0-99/500" gives the name content-range and the value
// "bytes 0-99/500"; names are lower-cased because their case varies between servers. Lines that
// are of no use still return n, since a different count would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  http_response& r = *static_cast<http_response*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new answer (after a redirect or a 100 Continue): forget the last.
    const uint64_t got = r.got;
    r = http_response{};
    r.got = got;
    const size_t space = line.find(' ');
    // "HTTP/1.1 206 Partial Content" and "HTTP/2 206" both give 206: strtol stops after the
    // digits.
    if (space != std::string::npos) r.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const size_t begin = line.find_first_not_of(" \t", colon + 1);
  const std::string value = begin == std::string::npos ? "" : line.substr(begin);
  if (name == "etag") r.etag = value;
  else if (name == "last-modified") r.last_modified = value;
  else if (name == "content-range") r.content_range = value;
  else if (name == "content-length") r.content_length = value;
  else if (name == "accept-ranges") r.accept_ranges = value;
  else if (name == "retry-after") r.retry_after = value;
  return n;
}

void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool target_of(const std::string& location, request_target& target, std::string& why) {
  // Clearing the target first matters when it is reused: perform() signs whenever signing.user is
  // set, so leftover signing data would go out with a plain URL.
  target = request_target{};
  target.shown = redacted_location(location);
  if (!is_s3_location(location)) {
    target.url = location;
    return true;
  }
  if (!s3_request_of(location, target.signing, why)) return false;
  target.url = target.signing.url;
  return true;
}

curl_handle::curl_handle() {
  // Has to come before curl_easy_init(), which would otherwise run the global set-up itself,
  // outside the once flag.
  initialise_curl();
  handle_ = curl_easy_init();
}

curl_handle::~curl_handle() {
  if (handle_) curl_easy_cleanup(handle_);
}

// The handle is given pointers to locals of this call (response, sink, the header list), so it can
// serve one call at a time; the reset at the start of the next call clears them.
http_response curl_handle::perform(const request_target& target, uint64_t offset, uint64_t n,
                                   char* destination, int stall_seconds) {
  http_response response;
  body_sink sink{destination, n, &response};
  // A reset keeps the handle's open connections; every option is set anew.
  curl_easy_reset(handle_);
  curl_easy_setopt(handle_, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);  // worker threads: no alarm signals
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle_, CURLOPT_USERAGENT, "Nivostra");
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, long(CURL_MAX_READ_SIZE));
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, long(stall_seconds));
  // Fewer than 1 byte a second for stall_seconds: the request times out.
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, long(stall_seconds));
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  std::string range;
  if (n == 0) {
    curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
  } else {
    // Both ends of an HTTP range are inclusive: offset 100 and n 50 ask for "100-149". With n == 0
    // the end would fall before the start, hence the separate branch.
    range = std::to_string(offset) + "-" + std::to_string(offset + n - 1);
    curl_easy_setopt(handle_, CURLOPT_RANGE, range.c_str());
  }
  struct curl_slist* headers = nullptr;
  std::string token_field, scope;
  if (!target.signing.user.empty()) {
    scope = "aws:amz:" + target.signing.region + ":s3";
    curl_easy_setopt(handle_, CURLOPT_USERPWD, target.signing.user.c_str());
    curl_easy_setopt(handle_, CURLOPT_AWS_SIGV4, scope.c_str());
    headers = curl_slist_append(headers, empty_body_sha256);
    if (!target.signing.session_token.empty()) {
      token_field = "x-amz-security-token: " + target.signing.session_token;
      headers = curl_slist_append(headers, token_field.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  }
  response.code = curl_easy_perform(handle_);
  // libcurl copies string options but not the header list, so the list has to live until the
  // transfer is over. Freeing a null list does nothing.
  curl_slist_free_all(headers);
  return response;
}

bool total_of_content_range(const std::string& field, uint64_t& total, uint64_t& first) {
  const size_t bytes = field.find("bytes ");
  const size_t slash = field.find('/');
  if (bytes == std::string::npos || slash == std::string::npos) return false;
  const char* size_text = field.c_str() + slash + 1;
  if (!std::isdigit(static_cast<unsigned char>(*size_text))) return false;
  total = std::strtoull(size_text, nullptr, 10);
  first = std::strtoull(field.c_str() + bytes + 6, nullptr, 10);
  return true;
}
