// The remote byte reader against a small HTTP server run by the test on
// 127.0.0.1: bytes read in parallel ranges equal the served bytes at every
// slice count, busy answers are asked again, a file whose version changes
// fails, and S3 locations become the requests AWS settings ask for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reader/blocks/curl_request.h"
#include "reader/blocks/remote_file.h"
#include "reader/blocks/s3_location.h"
#include "reader/blocks/span_reader.h"
#include "temp_folder.h"

namespace {

// Serves `body` with ranges and an ETag of `version`; the first `busy`
// requests are answered 503.
class range_server {
 public:
  explicit range_server(std::string body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~range_server() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : handlers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bam"; }
  std::atomic<int> busy{0};
  std::atomic<int> version{1};
  std::atomic<int> requests{0};

 private:
  void accept_all() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        pending.append(chunk, size_t(got));
        continue;
      }
      const std::string request = pending.substr(0, end);
      pending.erase(0, end + 4);
      answer(fd, request);
    }
    close(fd);
  }
  void answer(int fd, const std::string& request) {
    ++requests;
    std::string head;
    if (busy.fetch_sub(1) > 0) {
      head = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      return;
    }
    uint64_t first = 0, last = body_.size() - 1;
    const size_t range = request.find("Range: bytes=");
    if (range != std::string::npos) {
      first = std::strtoull(request.c_str() + range + 13, nullptr, 10);
      const size_t dash = request.find('-', range + 13);
      last = std::min<uint64_t>(last, std::strtoull(request.c_str() + dash + 1, nullptr, 10));
    }
    head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(last - first + 1) +
           "\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
           "/" + std::to_string(body_.size()) + "\r\nETag: \"v" + std::to_string(version.load()) +
           "\"\r\nAccept-Ranges: bytes\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    send(fd, body_.data() + first, last - first + 1, MSG_NOSIGNAL);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> handlers_;
};

std::string random_bytes(size_t n) {
  std::mt19937 rng(5);
  std::string out(n, '\0');
  for (char& c : out) c = char(rng());
  return out;
}

// Quick retries for the test: no long back-off is waited for.
remote_settings with_retries(int retries) {
  remote_settings settings;
  settings.retries = retries;
  settings.stall_seconds = 5;
  return settings;
}

TEST(RemoteFile, ParallelRangesGiveTheServedBytesAtEverySliceCount) {
  const remote_settings settings = with_retries(0);
  const std::string body = random_bytes(3 << 20);
  range_server server(body);
  for (unsigned slices : {1u, 2u, 4u, 7u}) {
    std::string why;
    span_reader reader;
    ASSERT_TRUE(reader.open(open_remote_file(server.url(), settings, why), slices)) << why;
    EXPECT_EQ(reader.file_size(), body.size());
    std::string got(body.size() - 1000, '\0');
    // Two pieces, as an index's ranges give them.
    reader.start({span_reader::piece{&got[0], 17, 1 << 20},
                  span_reader::piece{&got[1 << 20], (1 << 20) + 500, got.size() - (1 << 20)}});
    ASSERT_TRUE(reader.wait()) << reader.failure();
    EXPECT_EQ(got.substr(0, 1 << 20), body.substr(17, 1 << 20)) << slices;
    EXPECT_EQ(got.substr(1 << 20), body.substr((1 << 20) + 500, got.size() - (1 << 20)))
        << slices;
  }
}

TEST(RemoteFile, ABusyServerIsAskedAgainWithinTheRetries) {
  const std::string body = random_bytes(100000);
  range_server server(body);
  const remote_settings settings = with_retries(1);
  server.busy = 1;
  std::string why;
  auto file = open_remote_file(server.url(), settings, why);
  ASSERT_TRUE(file) << why;
  server.busy = 1;
  std::string got(500, '\0');
  EXPECT_TRUE(file->read_at(&got[0], 1000, got.size()));
  EXPECT_EQ(got, body.substr(1000, 500));
  // Without retries the same answer fails the read.
  auto no_retries = open_remote_file(server.url(), with_retries(0), why);
  ASSERT_TRUE(no_retries) << why;
  server.busy = 1;
  EXPECT_FALSE(no_retries->read_at(&got[0], 1000, got.size()));
  EXPECT_NE(no_retries->failure().find("HTTP 503"), std::string::npos) << no_retries->failure();
}

TEST(RemoteFile, AnotherVersionOfTheFileFailsEveryLaterRead) {
  const remote_settings settings = with_retries(0);
  const std::string body = random_bytes(100000);
  range_server server(body);
  std::string why;
  auto file = open_remote_file(server.url(), settings, why);
  ASSERT_TRUE(file) << why;
  std::string got(10, '\0');
  EXPECT_TRUE(file->read_at(&got[0], 0, got.size()));
  server.version = 2;
  EXPECT_FALSE(file->read_at(&got[0], 50000, got.size()));
  EXPECT_NE(file->failure().find("changed while it was read"), std::string::npos);
  // A read past the end never reaches the server.
  const int before = server.requests.load();
  EXPECT_FALSE(file->read_at(&got[0], body.size() - 5, got.size()));
  EXPECT_EQ(server.requests.load(), before);
}

TEST(RemoteFile, NoServerGivesTheCauseAndTheLocation) {
  const remote_settings settings = with_retries(0);
  std::string why;
  // Port 1 on the loopback address: nothing listens there.
  EXPECT_FALSE(open_remote_file("http://user:secret@127.0.0.1:1/x.bam", settings, why));
  EXPECT_NE(why.find("http://***@127.0.0.1:1/x.bam"), std::string::npos) << why;
  EXPECT_EQ(why.find("secret"), std::string::npos);
}

class S3Settings : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    for (const char* name : names) unsetenv(name);
    setenv("AWS_SHARED_CREDENTIALS_FILE", path("credentials").c_str(), 1);
    setenv("AWS_CONFIG_FILE", path("config").c_str(), 1);
    put(path("credentials"),
        "[default]\naws_access_key_id = AKD\naws_secret_access_key = SKD\n"
        "[other]\naws_access_key_id=AKO\naws_secret_access_key=SKO\naws_session_token=T\n");
    put(path("config"), "[profile other]\nregion = eu-west-3\n");
  }
  void TearDown() override {
    for (const char* name : names) unsetenv(name);
    TempFolderTest::TearDown();
  }
  static constexpr const char* names[] = {
      "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",  "AWS_PROFILE",
      "AWS_DEFAULT_PROFILE", "AWS_REGION",          "AWS_DEFAULT_REGION", "HTS_S3_HOST",
      "HTS_S3_ADDRESS_STYLE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"};
};

TEST_F(S3Settings, LocationsBecomeSignedRequestsFromTheAwsSettings) {
  s3_request r;
  std::string why;
  ASSERT_TRUE(s3_request_of("s3://bucket/dir/a.bam", r, why));
  EXPECT_EQ(r.url, "https://bucket.s3.amazonaws.com/dir/a.bam");
  EXPECT_EQ(r.user, "AKD:SKD");
  EXPECT_EQ(r.region, "us-east-1");

  ASSERT_TRUE(s3_request_of("s3://other@bucket/a.bam", r, why));
  EXPECT_EQ(r.user, "AKO:SKO");
  EXPECT_EQ(r.session_token, "T");
  EXPECT_EQ(r.region, "eu-west-3");

  setenv("AWS_ACCESS_KEY_ID", "AKE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SKE", 1);
  setenv("AWS_REGION", "ap-south-1", 1);
  setenv("HTS_S3_HOST", "127.0.0.1:9000", 1);
  setenv("HTS_S3_ADDRESS_STYLE", "path", 1);
  ASSERT_TRUE(s3_request_of("s3+http://bucket/a.bam", r, why));
  EXPECT_EQ(r.url, "http://127.0.0.1:9000/bucket/a.bam");
  EXPECT_EQ(r.user, "AKE:SKE");
  EXPECT_EQ(r.region, "ap-south-1");

  EXPECT_FALSE(s3_request_of("s3://bucket-only", r, why));
  EXPECT_FALSE(why.empty());
}

TEST(ContentRange, TotalAndFirstByteAreRead) {
  uint64_t total = 0, first = 0;
  EXPECT_TRUE(total_of_content_range("bytes 10-19/300", total, first));
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(first, 10u);
  EXPECT_FALSE(total_of_content_range("bytes 10-19/*", total, first));
  EXPECT_FALSE(total_of_content_range("", total, first));
}

}  // namespace
