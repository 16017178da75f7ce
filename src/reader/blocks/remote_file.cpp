/*
 * Reads a remote file through range requests and vouches that the bytes belong to one version of
 * it. open_remote_file() builds a remote_file and runs probe(), which records the size, ETag and
 * Last-Modified that each later read_at() is compared with. Both go through exchange(), which
 * borrows an idle curl_handle, lets judge() classify the answer and tries again after back_off()
 * where that may help. Reading threads share the idle handles and the first failure message under
 * one mutex; the version needs no lock, since it is set before the file is handed out.
 */
#include "reader/blocks/remote_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "reader/blocks/curl_request.h"
#include "reader/blocks/remote_location.h"

namespace {

constexpr uint64_t probe_bytes = 4096;

// What one answer means for the read that asked for it.
struct outcome {
  bool ok = false;
  bool retryable = false;
  double wait_at_least = 0;  // seconds, from Retry-After
  std::string why;
};

// The version of a file its answers carry.
struct file_version {
  uint64_t size = 0;
  std::string etag, last_modified;
};

std::string changed_message(const std::string& shown) {
  return "remote file '" + shown +
         "' changed while it was read (size, ETag or Last-Modified differ); no result is "
         "returned";
}

std::string status_message(const std::string& shown, long status) {
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  if (status == 404 || status == 410) return "remote file '" + shown + "' not found" + code;
  if (status == 401 || status == 403) return "no permission to read remote file '" + shown + "'" + code;
  return "remote file '" + shown + "' could not be read" + code;
}

// The meaning of an answer to a request for n bytes at `offset`, the
// version aside.
outcome judge(const http_response& r, const request_target& target, uint64_t n, int stall) {
  outcome o;
  const std::string& shown = target.shown;
  // A stall is final: retryable stays false, so exchange() does not wait out the limit a second
  // time. A connection attempt that takes too long ends with the same libcurl code.
  if (r.code == CURLE_OPERATION_TIMEDOUT) {
    o.why = "timeout: remote file '" + shown + "' sent nothing for " + std::to_string(stall) +
            " s (the stall limit, option Nivostra.remote_timeout)";
    return o;
  }
  if (r.status == 429 || r.status >= 500) {
    o.retryable = true;
    // Retry-After may also hold a date; atof() then yields 0 and back_off() falls back on its own
    // wait.
    o.wait_at_least = std::atof(r.retry_after.c_str());
    o.why = "remote file '" + shown + "' could not be read: the server answered HTTP " +
            std::to_string(r.status);
    return o;
  }
  if (r.status == 416) {
    o.why = "remote file '" + shown +
            "' holds fewer bytes than were asked for (HTTP 416): it is empty, or it changed "
            "while it was read; no result is returned";
    return o;
  }
  if (r.status >= 300) {
    o.why = status_message(shown, r.status);
    return o;
  }
  // This has to be tested before r.code: on_body() ends an overflowing transfer with a libcurl
  // error, which would otherwise pass for a dropped connection and be retried. A 200 to a range
  // request means that the server is sending the whole file.
  if (r.overflow || (r.status == 200 && n > 0)) {
    o.why = "the server of remote file '" + shown +
            "' does not honour byte ranges, which reading it needs";
    return o;
  }
  if (r.status == 0) {
    o.retryable = true;
    o.why = "cannot reach remote file '" + shown + "' (" + curl_easy_strerror(r.code) + ")";
    return o;
  }
  // A range that reaches past the file's end holds what there is.
  uint64_t total = 0, first = 0, expected = n;
  // The probe asks for 4096 bytes; a file of 1000 answers "bytes 0-999/1000", so 1000 bytes are
  // expected and the answer is complete. Testing first < total keeps the subtraction from
  // wrapping.
  if (total_of_content_range(r.content_range, total, first) && first < total)
    expected = std::min(n, total - first);
  if (r.code != CURLE_OK || r.got != expected) {
    o.retryable = true;
    o.why = "the connection to remote file '" + shown + "' was dropped after " +
            std::to_string(r.got) + " of " + std::to_string(expected) + " bytes (" +
            curl_easy_strerror(r.code) + ")";
    return o;
  }
  // Other success codes, such as 204, carry no range and are refused.
  if (r.status != 206 && !(n == 0 && r.status == 200)) {
    o.why = status_message(shown, r.status);
    return o;
  }
  o.ok = true;
  return o;
}

// Seconds before try `attempt` (1, 2, ...): twice as long each time from
// half a second, at least what the server asked for, at most 8 s.
double back_off(int attempt, double asked) {
  // Tries 1, 2, 3 and 4 wait 0.5, 1, 2 and 4 s. If the server asks for 5 s, try 1 waits 5 s; if it
  // asks for 30 s, the cap makes it 8 s.
  double wait = 0.5;
  for (int k = 1; k < attempt; ++k) wait *= 2;
  return std::min(std::max(wait, asked), 8.0);
}

// Building one sends no request: size(), identity() and read_at() mean something only after
// probe() has succeeded. From then on version_ and target_ do not change, which is what lets
// several threads call read_at() at once.
class remote_file final : public byte_reader {
 public:
  remote_file(request_target target, remote_settings settings)
      : target_(std::move(target)), settings_(std::move(settings)) {}

  // Asks for the file's first bytes: a ranged answer tells the size and
  // the version. (Some servers answer "bytes=0-0" with the whole file.)
  bool probe(const std::string& location, std::string& why) {
    // The bytes themselves are thrown away; only the header fields of the answer are kept.
    std::vector<char> head(probe_bytes);
    http_response answer;
    if (!exchange(head.data(), 0, head.size(), answer, why)) return false;
    uint64_t start = 0;
    if (!total_of_content_range(answer.content_range, version_.size, start)) {
      why = "the server of remote file '" + target_.shown +
            "' does not tell the file's size in its ranged answers";
      return false;
    }
    version_.etag = answer.etag;
    version_.last_modified = answer.last_modified;
    // Closes the gap between the caller's earlier check of the location and this first answer: a
    // file replaced in between is refused here.
    if (!matches_checked_version(location)) {
      why = changed_message(target_.shown);
      return false;
    }
    return true;
  }

  uint64_t size() const override { return version_.size; }

  bool read_at(char* destination, uint64_t offset, uint64_t n) const override {
    if (n == 0) return true;
    // Comparing n with what is left avoids an overflow in offset + n. With size 1000 and offset
    // 900, n may be at most 100.
    if (offset > version_.size || n > version_.size - offset)
      return note_failure("a read asks for bytes past the end of remote file '" +
                          target_.shown + "'");
    http_response answer;
    std::string why;
    if (!exchange(destination, offset, n, answer, why)) return note_failure(why);
    uint64_t total = 0, start = 0;
    const bool ranged = total_of_content_range(answer.content_range, total, start);
    // judge() accepts a range cut short by the file's end, so a shrunken file has to be caught
    // here. If 100 bytes are asked for at 900 and the file now has 950, the 50 bytes that come
    // pass judge(), but the total of 950 differs from the recorded 1000. On failure the
    // destination may already hold bytes, which the caller must not use.
    if (!ranged || total != version_.size || start != offset || answer.got != n ||
        !same_version(answer))
      return note_failure(changed_message(target_.shown));
    return true;
  }

  std::string identity() const override {
    return "remote:" + target_.shown + ":" + std::to_string(version_.size) + ":" +
           version_.etag + ":" + version_.last_modified;
  }

  std::string failure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  // False when the call was checked against another version of the file.
  bool matches_checked_version(const std::string& location) const {
    const remote_settings& checked = settings_;
    // The expected version belongs to one location; for another there is nothing to compare.
    if (checked.location != location) return true;
    const auto differs = [](const std::string& before, const std::string& now) {
      // An empty field means that the value was not known beforehand, so it cannot count as a
      // difference.
      return !before.empty() && before != now;
    };
    return !differs(checked.size, std::to_string(version_.size)) &&
           !differs(checked.etag, version_.etag) &&
           !differs(checked.last_modified, version_.last_modified);
  }

  bool same_version(const http_response& answer) const {
    // Stricter than the check at opening: a field that was there at first and is missing now
    // counts as a change. A server that sends neither field passes, and then the total size is
    // what is left to reveal a new version.
    return answer.etag == version_.etag && answer.last_modified == version_.last_modified;
  }

  // One request, asked again while the answer says that may help.
  bool exchange(char* destination, uint64_t offset, uint64_t n, http_response& answer,
                std::string& why) const {
    const int stall = std::max(1, settings_.stall_seconds);
    const int retries = std::max(0, settings_.retries);
    std::unique_ptr<curl_handle> handle = take_handle();
    if (!handle->usable()) {
      why = "libcurl could not start a request for remote file '" + target_.shown + "'";
      return false;
    }
    // With retries 3 there are at most four requests, with waits of at least 0.5, 1 and 2 s
    // between them. Each try starts again at the beginning of destination, overwriting what a
    // broken one left.
    for (int attempt = 0;; ++attempt) {
      answer = handle->perform(target_, offset, n, destination, stall);
      const outcome o = judge(answer, target_, n, stall);
      if (o.ok || !o.retryable || attempt >= retries) {
        // The handle goes back after a failure too; perform() resets its options before the next
        // use.
        give_back(std::move(handle));
        if (!o.ok) why = o.why + (attempt > 0 ? " (after " + std::to_string(attempt + 1) + " tries)" : "");
        return o.ok;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(back_off(attempt + 1, o.wait_at_least)));
    }
  }

  std::unique_ptr<curl_handle> take_handle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new handle is made when all are in use, so there come to be as many as there were
    // exchanges running at once. The mutex is not held during a transfer, and requests can
    // overlap.
    if (idle_.empty()) return std::make_unique<curl_handle>();
    std::unique_ptr<curl_handle> handle = std::move(idle_.back());
    idle_.pop_back();
    return handle;
  }

  void give_back(std::unique_ptr<curl_handle> handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(handle));
  }

  // The first failure is the one reported: later ones follow from it.
  bool note_failure(const std::string& why) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message stays for the life of the object, even if later reads succeed.
    if (failure_.empty()) failure_ = why;
    return false;
  }

  request_target target_;
  // The retry limits and the version that the caller checked beforehand.
  const remote_settings settings_;
  file_version version_;
  // Guards idle_ and failure_, which the const read path changes from several threads.
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<curl_handle>> idle_;
  mutable std::string failure_;
};

}  // namespace

std::unique_ptr<byte_reader> open_remote_file(const std::string& location,
                                              const remote_settings& settings, std::string& why) {
  request_target target;
  if (!target_of(location, target, why)) return nullptr;
  auto file = std::make_unique<remote_file>(std::move(target), settings);
  // A file that fails its probe is destroyed here, so callers never see one without a known size.
  if (!file->probe(location, why)) return nullptr;
  return file;
}

std::unique_ptr<byte_reader> open_file_bytes(const std::string& path,
                                             const remote_settings& settings) {
  if (!is_remote_location(path)) return open_local_file(path);
  std::string why;
  // The cause is dropped here; a caller that has to report it needs open_remote_file().
  return open_remote_file(path, settings, why);
}

remote_answer remote_head(const std::string& location, int stall_seconds) {
  remote_answer out;
  request_target target;
  if (!target_of(location, target, out.failure)) return out;
  curl_handle handle;
  if (!handle.usable()) {
    out.failure = "libcurl could not start a request";
    return out;
  }
  // n == 0 makes this a HEAD, so no buffer is needed. The answer is neither judged nor retried: a
  // 404 or 503 comes back in status with failure left empty.
  const http_response r =
      handle.perform(target, 0, 0, nullptr, std::max(1, stall_seconds));
  // After a libcurl error status stays 0, even if a status line had arrived.
  if (r.code != CURLE_OK) {
    out.failure = curl_easy_strerror(r.code);
    return out;
  }
  out.status = r.status;
  out.content_length = r.content_length;
  out.etag = r.etag;
  out.last_modified = r.last_modified;
  out.accept_ranges = r.accept_ranges;
  out.retry_after = r.retry_after;
  return out;
}

std::string fetch_remote_file(const std::string& location, const std::string& destination,
                              const remote_settings& settings) {
  std::string why;
  // Opened before the destination, so a location that cannot be read leaves an existing local file
  // untouched.
  std::unique_ptr<byte_reader> file = open_remote_file(location, settings, why);
  if (!file) return why;
  std::FILE* out = std::fopen(destination.c_str(), "wb");
  if (!out) return "cannot write '" + destination + "'";
  constexpr uint64_t chunk = uint64_t(4) << 20;
  std::vector<char> buffer(chunk);
  bool ok = true;
  // Copies in order, 4 MiB at a time: a file of 10 MiB takes reads of 4, 4 and 2 MiB.
  for (uint64_t at = 0; ok && at < file->size(); at += chunk) {
    const uint64_t n = std::min(chunk, file->size() - at);
    ok = file->read_at(buffer.data(), at, n) && std::fwrite(buffer.data(), 1, n, out) == n;
  }
  // fclose() comes first in the expression so that it runs after a failed copy too. It writes out
  // what is still buffered, so a full disk may show only here.
  ok = std::fclose(out) == 0 && ok;
  if (ok) return "";
  // read_at() records a message whenever it fails, so an empty one means that the local write
  // failed.
  const std::string cause = file->failure();
  return cause.empty() ? "cannot write '" + destination + "'" : cause;
}
