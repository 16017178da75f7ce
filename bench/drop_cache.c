/* Drops files from the page cache, so that the next read of them comes from
 * storage (a cold read):  drop_cache FILE...
 * posix_fadvise(POSIX_FADV_DONTNEED) drops the file's clean cached pages; it
 * needs no privileges and touches no other file. Exits 1 if a file cannot be
 * opened. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) {
      perror(argv[i]);
      status = 1;
      continue;
    }
    fdatasync(fd);
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) status = 1;
    close(fd);
  }
  return status;
}
