// remote_file: the byte_reader of a file on an http(s) or S3 server, read
// with libcurl. Every read_at() is one exact range request ("Range:
// bytes=a-b"), so the reading threads of span_reader keep several requests
// in flight, each on a kept-alive connection of its own. Each answer is
// checked: the status, the range it holds, and the file's size, ETag and
// Last-Modified against those of the first answer, so bytes of a file that
// changed while it was read are never handed on. A busy server (429, 5xx)
// or a dropped connection is asked again a bounded number of times, waiting
// longer each time; a connection that sends nothing for the stall time
// fails with "timeout". Messages name the location without its credentials.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "reader/blocks/byte_reader.h"

// How a call reads remote files; each call gives its own at open.
struct remote_settings {
  int stall_seconds = 60;  // no byte for this long: the request fails
  int retries = 3;         // further tries of a busy server or a dropped connection
  // The version of `location` the call was checked against before it began
  // (empty fields: not known); a file whose first answer differs changed.
  std::string location, size, etag, last_modified;
};

// The file at `location` (http, https, s3, s3+http, s3+https); null with the
// cause in `why` when its first answer is not a ranged one of a readable file.
std::unique_ptr<byte_reader> open_remote_file(const std::string& location,
                                              const remote_settings& settings, std::string& why);

// The bytes of `path`: a remote file for a remote location, else the local
// file (null when it cannot be opened).
std::unique_ptr<byte_reader> open_file_bytes(const std::string& path,
                                             const remote_settings& settings = remote_settings());

// The answer to one HEAD request (signed for S3): the status (0 when no
// server answered, with the cause in `failure`) and the fields that tell
// versions apart.
struct remote_answer {
  long status = 0;
  std::string content_length, etag, last_modified, accept_ranges, retry_after;
  std::string failure;
};
remote_answer remote_head(const std::string& location, int stall_seconds);

// Copies the remote file at `location` whole into the local file
// `destination`; empty on success, else the cause.
std::string fetch_remote_file(const std::string& location, const std::string& destination,
                              const remote_settings& settings);
