#include "bam_output/bam_outputs_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::vector<std::string> index_paths_of(const std::string& bam) {
  std::vector<std::string> paths = {bam + ".bai", bam + ".csi"};
  const std::string suffix = ".bam";
  if (bam.size() > suffix.size() &&
      bam.compare(bam.size() - suffix.size(), suffix.size(), suffix) == 0)
    paths.push_back(bam.substr(0, bam.size() - suffix.size()) + ".bai");
  return paths;
}

namespace {

// A file or a link that a reader would open as an index; a directory is
// not one.
bool is_index_file(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Removes the name (a link, not what it points to); true when it is gone.
bool remove_name(const std::string& path, std::string& error) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = "could not remove the old index '" + path + "': " + std::strerror(errno);
  return false;
}

}  // namespace

std::vector<std::string> existing_other_indexes(const std::string& bam,
                                                const std::string& written) {
  std::vector<std::string> out;
  for (const std::string& path : index_paths_of(bam))
    if (path != written && is_index_file(path)) out.push_back(path);
  return out;
}

bool commit_bam_and_index(output_file& bam, output_file* index, std::string& error,
                          bool& bam_in_place) {
  bam_in_place = false;
  const std::string written = index ? index->target() : std::string();
  if (!bam.commit()) {
    error = bam.error();
    return false;
  }
  bam_in_place = true;
  // A BAM file written in place (a device) has no index beside it to mend.
  if (bam.in_place()) {
    if (!index || index->commit()) return true;
    error = "the BAM file '" + bam.target() + "' was written without its index: " +
            index->error();
    return false;
  }
  bool ok = true;
  std::string index_error;
  if (index && !index->commit()) {
    ok = false;
    index_error = index->error();
    // An index that appeared meanwhile under overwrite = FALSE is not ours
    // to remove; any other is the old file's.
    std::string ignored;
    if (!index->target_exists() && is_index_file(written)) remove_name(written, ignored);
  }
  std::string remove_error;
  for (const std::string& path : existing_other_indexes(bam.target(), written))
    if (!remove_name(path, remove_error)) ok = false;
  if (!index_error.empty()) {
    error = "the BAM file '" + bam.target() + "' was written without its index: " + index_error;
    if (index->target_exists()) error += "; that file does not index it";
  } else if (!ok) {
    error = "the BAM file '" + bam.target() + "' was written, but " + remove_error;
  }
  return ok;
}
