// An output file that appears whole or not at all. The writer writes a
// temporary file created beside the target; commit() flushes it to disk and
// renames it over the target, so a failed or interrupted write leaves an
// existing target byte for byte as it was. Until commit() succeeds, leaving
// the object (by abandon(), a return or an exception) removes the temporary.
//
// A target that exists and is not a regular file, a link or a directory (a
// device such as /dev/null or /dev/full, a FIFO) cannot be replaced by
// renaming: it is written in place, and never removed or renamed over. A
// link at the target, live or dangling, is never followed: it is replaced
// by the new file as a regular file is, so the output lands at the path
// named and nowhere else.
//
// Opened with `replace` false, an existing target is never replaced: the
// temporary is moved into place only if no file is there at that moment
// (renameat2 with RENAME_NOREPLACE, or link then unlink), so a file that
// appears at the target while the output is written survives, and of two
// writers to one new path one fails.
//
// The temporary's name is ".<name>.part-<host>-<pid>-XXXXXX". Opening also
// removes the temporaries of the same target left by processes of this host
// that no longer exist (killed while writing).
#pragma once
#include <sys/types.h>

#include <string>

class output_file {
 public:
  output_file() = default;
  ~output_file() { abandon(); }
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // Creates the temporary beside `target`. False when that is impossible
  // (a directory as target, a missing or unwritable directory, or with
  // `replace` false anything at the target, a link included); error() then
  // says why.
  bool open(const std::string& target, bool replace = true);

  // The path the writer opens for writing: the temporary, or the target
  // itself when it is written in place.
  const std::string& write_path() const { return write_path_; }
  const std::string& target() const { return target_; }
  bool in_place() const { return in_place_; }
  // The temporary, open for reading and writing; -1 when written in place.
  int fd() const { return fd_; }

  // Call once the writer has flushed and closed its stream: syncs the file
  // to disk and renames it over the target. False (the temporary removed,
  // the target untouched) on failure; error() then says why.
  bool commit();

  // Starts writing what has reached the file so far to disk, without
  // waiting for it, so that commit()'s sync has less left to wait for. A
  // hint: it changes nothing that is written and never fails.
  void start_writeback() const;

  // Removes the temporary unless committed; safe to call more than once.
  void abandon();

  // One line about the last failure, for the call's diagnostics.
  const std::string& error() const { return error_; }
  // Whether the last failure was a target that exists (or appeared) while
  // the output may not replace it.
  bool target_exists() const { return target_exists_; }

 private:
  bool fail(const std::string& what, int error_number);
  bool put_in_place();

  std::string target_;      // as given
  std::string final_path_;  // what is renamed over: the target itself
  std::string write_path_;
  std::string error_;
  int fd_ = -1;  // the temporary, kept open to check identity and to sync
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool in_place_ = false;
  bool replace_ = true;
  bool target_exists_ = false;
  bool pending_ = false;  // a temporary exists and is ours to remove
};

// True when both paths name the same existing file (through other names or
// links too): an output that would replace the input.
bool same_file(const std::string& a, const std::string& b);
