// One HTTP request through libcurl: where it goes (an http(s) URL, or the
// signed request of an S3 location), the byte range asked for, and what
// came back (status, the fields that tell versions apart, the body written
// into a caller's buffer that it never overruns).
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "reader/blocks/s3_location.h"

// Where requests for one location go.
struct request_target {
  std::string url;
  s3_request signing;  // signing.user empty: not signed
  std::string shown;   // the location as messages show it (no credentials)
};

// The target of `location`; false with `why` for an unusable S3 location.
bool target_of(const std::string& location, request_target& target, std::string& why);

struct http_response {
  long status = 0;
  std::string etag, last_modified, content_range, content_length, accept_ranges, retry_after;
  uint64_t got = 0;       // body bytes written
  bool overflow = false;  // the server sent more than the buffer holds
  CURLcode code = CURLE_OK;
};

// A libcurl easy handle, kept for the next request so its connection stays
// open.
class curl_handle {
 public:
  curl_handle();
  ~curl_handle();
  curl_handle(const curl_handle&) = delete;
  curl_handle& operator=(const curl_handle&) = delete;
  bool usable() const { return handle_ != nullptr; }

  // GET of bytes [offset, offset + n) into destination (n > 0), or a HEAD
  // when n == 0. A request sending nothing for stall_seconds times out.
  http_response perform(const request_target& target, uint64_t offset, uint64_t n,
                        char* destination, int stall_seconds);

 private:
  CURL* handle_;
};

// The total size in "Content-Range: bytes a-b/TOTAL"; false when it names none.
bool total_of_content_range(const std::string& field, uint64_t& total, uint64_t& first);
