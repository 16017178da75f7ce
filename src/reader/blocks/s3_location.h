// S3 locations (s3://bucket/key, s3+http://, s3+https://) turned into the
// http(s) request that reads them, signed with AWS Signature Version 4 from
// the places AWS tools and htslib's S3 plugin take it from:
//   credentials  AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN),
//                else the profile (s3://PROFILE@bucket/key, AWS_PROFILE,
//                AWS_DEFAULT_PROFILE, "default") of the credentials file
//                (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials);
//   region       AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in
//                the config file (AWS_CONFIG_FILE, ~/.aws/config), us-east-1;
//   server       HTS_S3_HOST (default s3.amazonaws.com) and
//                HTS_S3_ADDRESS_STYLE ("path": host/bucket/key; otherwise
//                bucket.host/key).
// Without credentials the request goes unsigned (a public bucket). The
// credentials stay inside the request: nothing here writes them anywhere.
#pragma once
#include <string>

struct s3_request {
  std::string url;          // the http(s) URL of the object
  std::string user;         // "KEY:SECRET" for libcurl's signing; empty: unsigned
  std::string region;       // for the signature's scope
  std::string session_token;
};

// True for s3://, s3+http:// and s3+https:// locations.
bool is_s3_location(const std::string& location);

// The request for an S3 location; false (with `why`) when the location has
// no bucket or key.
bool s3_request_of(const std::string& location, s3_request& request, std::string& why);
