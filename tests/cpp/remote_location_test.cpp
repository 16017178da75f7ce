// Remote locations: which paths are read through htslib's network
// back-ends, and the form of a location that messages show.
#include "reader/blocks/remote_location.h"

#include <gtest/gtest.h>

TEST(RemoteLocation, TellsUrlsFromPaths) {
  for (const char* url : {"http://h/a.bam", "https://h/a.bam", "HTTPS://h/a.bam", "s3://b/k.bam",
                          "s3+http://b/k.bam", "s3+https://b/k.bam"})
    EXPECT_TRUE(is_remote_location(url)) << url;
  for (const char* path : {"a.bam", "/data/http://x.bam", "ftp://h/a.bam", "file:///a.bam",
                           "", "http:/h/a.bam"})
    EXPECT_FALSE(is_remote_location(path)) << path;
}

TEST(RemoteLocation, LeavesCredentialsOut) {
  EXPECT_EQ(redacted_location("https://user:pw@host/a.bam"), "https://***@host/a.bam");
  EXPECT_EQ(redacted_location("https://host/a.bam?X-Amz-Signature=abc"), "https://host/a.bam?***");
  EXPECT_EQ(redacted_location("http://u:p@host/a@b.bam?t=1"), "http://***@host/a@b.bam?***");
  EXPECT_EQ(redacted_location("s3://bucket/key.bam"), "s3://bucket/key.bam");
  // Local paths are shown as they are, '@' and '?' included.
  EXPECT_EQ(redacted_location("/data/a@b?.bam"), "/data/a@b?.bam");
}
