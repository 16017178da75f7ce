// Writing under a temporary name and renaming into place.
#include "outputs/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode a newly created file gets: that of the file it replaces, or the
// usual 0666 narrowed by the process's umask.
mode_t new_file_mode(const struct stat* existing) {
  if (existing) return existing->st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// This host's name as it goes into temporary names: up to 64 characters,
// a slash (which no file name may hold) made a dash.
std::string host_name() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  std::string host(name);
  host = host.substr(0, 64);
  for (char& c : host)
    if (c == '/') c = '-';
  return host;
}

// The name prefix of the temporaries of `base` made on this host; the
// process id, a dash and six random characters follow it.
std::string part_prefix(const std::string& base) {
  return "." + base + ".part-" + host_name() + "-";
}

// The process id that a temporary's name carries after `prefix`, or 0 when
// the name is not that of such a temporary.
pid_t part_owner(const std::string& name, const std::string& prefix) {
  constexpr size_t random_part = 6;
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t at = prefix.size(), digits = 0;
  long long pid = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && digits < 12) {
    pid = pid * 10 + (name[at++] - '0');
    ++digits;
  }
  if (digits == 0 || at >= name.size() || name[at] != '-') return 0;
  if (name.size() - at - 1 != random_part) return 0;
  return pid > 0 ? pid_t(pid) : 0;
}

// Removes the temporaries of `base` in `directory` whose process is gone: a
// process killed while writing (SIGKILL, or SIGXFSZ at a file size limit)
// could not remove its own. Processes that exist, of whatever user, keep
// theirs.
void remove_dead_parts(const std::string& directory, const std::string& base) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  const std::string prefix = part_prefix(base);
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t owner = part_owner(name, prefix);
    if (owner == 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    const std::string path = directory + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
  closedir(dir);
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool output_file::fail(const std::string& what, int error_number) {
  error_ = what + ": " + std::strerror(error_number);
  return false;
}

bool output_file::open(const std::string& target, bool replace) {
  abandon();
  target_ = target;
  final_path_ = target;
  error_.clear();
  in_place_ = false;
  replace_ = replace;
  target_exists_ = false;

  // lstat: a link at the target is what is there, whatever it points to
  // (a live link and a dangling one alike), and is replaced as a file is;
  // following it would put the output where the caller did not name.
  struct stat st;
  const bool exists = lstat(final_path_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail("'" + target + "' is a directory", EISDIR);
  if (exists && !replace) {
    target_exists_ = true;
    return fail("'" + target + "' exists", EEXIST);
  }
  const bool link = exists && S_ISLNK(st.st_mode);
  if (exists && !link && !S_ISREG(st.st_mode)) {
    in_place_ = true;
    write_path_ = final_path_;
    return true;
  }

  // A hidden name in the same directory, so that the rename stays within
  // one file system; the name is cut short enough for any file system.
  const std::string directory = directory_of(final_path_);
  std::string base = base_name_of(final_path_).substr(0, 120);
  remove_dead_parts(directory, base);
  std::string pattern =
      directory + "/" + part_prefix(base) + std::to_string(getpid()) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail("could not create a file in '" + directory + "'", errno);
  if (fchmod(fd, new_file_mode(exists && !link ? &st : nullptr)) != 0) {
    // Permissions other than 0600 are a courtesy; the file is still ours.
  }
  struct stat created;
  if (fstat(fd, &created) != 0) {
    const int e = errno;
    close(fd);
    unlink(name.data());
    return fail("could not create a file in '" + directory + "'", e);
  }
  fd_ = fd;
  device_ = created.st_dev;
  inode_ = created.st_ino;
  write_path_ = name.data();
  pending_ = true;
  return true;
}

bool output_file::commit() {
  if (in_place_) return true;
  if (!pending_) {
    error_ = "no file to put in place";
    return false;
  }
  if (fsync(fd_) != 0) {
    const int e = errno;
    abandon();
    return fail("could not write '" + target_ + "' to disk", e);
  }
  // Renaming by name is safe only while the name is still the file we wrote.
  struct stat st;
  if (lstat(write_path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
    abandon();
    return fail("the temporary file of '" + target_ + "' was replaced", EEXIST);
  }
  if (!put_in_place()) {
    const int e = errno;
    abandon();
    if (e == EEXIST) {
      target_exists_ = true;
      return fail("'" + target_ + "' appeared while it was written", e);
    }
    return fail("could not rename the finished file to '" + target_ + "'", e);
  }
  pending_ = false;
  close(fd_);
  fd_ = -1;
  sync_directory(directory_of(final_path_));
  return true;
}

// Renames the temporary to the target; without leave to replace, only if
// no file is there at that moment. File systems without RENAME_NOREPLACE
// get a hard link, which fails just the same on an existing name, and then
// lose the temporary's name.
bool output_file::put_in_place() {
  if (replace_) return rename(write_path_.c_str(), final_path_.c_str()) == 0;
  if (renameat2(AT_FDCWD, write_path_.c_str(), AT_FDCWD, final_path_.c_str(),
                RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (link(write_path_.c_str(), final_path_.c_str()) != 0) return false;
  unlink(write_path_.c_str());
  return true;
}

void output_file::start_writeback() const {
#ifdef SYNC_FILE_RANGE_WRITE
  if (fd_ >= 0 && pending_) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void output_file::abandon() {
  if (pending_) {
    // Only the file this object created is removed, never one that took
    // its name meanwhile.
    struct stat st;
    if (lstat(write_path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
      unlink(write_path_.c_str());
    pending_ = false;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}
