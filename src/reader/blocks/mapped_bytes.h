// mapped_bytes: reading a local file's bytes where the kernel keeps them,
// through a read-only private mapping, instead of copying them into a
// buffer first.
//
// A mapped file that shrinks makes every later access to a page past its
// new end raise SIGBUS. The readers check the file's size before every
// pass, so a file cut between passes fails as a short read does; a cut
// during a pass is caught by read_mapped(): the reads of mapped bytes run
// inside it, and a SIGBUS on an address of the mapping while they run
// returns false on that thread instead of ending the process. A SIGBUS
// anywhere else goes to the handler there was before (R's, or the
// default). The handler is installed once, the first time a file is mapped.
//
// Contract: read_mapped(lo, hi, read) runs read() on the calling thread and
// returns true, or false when read() touched an unreadable page of
// [lo, hi); read() must then leave nothing half-done that matters (it is
// left by a jump: no destructor of its own runs), so it should only read
// mapped bytes and write plain memory. Calls may nest; the outer range
// holds for the inner one.
#pragma once
#include <setjmp.h>

#include <cstdint>

namespace mapped_bytes {

// Maps the first `size` bytes of descriptor fd read-only; null when the
// system will not (the caller reads with pread instead). The kernel is
// told that the pages are read in order.
const char* map_file(int fd, uint64_t size);
void unmap_file(const char* at, uint64_t size);
// Whether files on the filesystem of fd are mapped: not on network or
// user-space filesystems, whose files other machines may change under the
// mapping and where a fault costs a round trip.
bool maps_well(int fd);
// Has bytes [at, at + n) of a mapping read and mapped into the page
// tables ahead of their use (a file not yet cached is then read beside the
// work, and the inflate takes no page faults). Never faults.
void fetch_ahead(const char* at, uint64_t n);
// Drops bytes [at, at + n) (whole pages inside it) from this process's
// page tables: they stay in the kernel's cache, but no longer count in
// the process's resident memory.
void drop_behind(const char* at, uint64_t n);

struct guard {
  sigjmp_buf jump;
  const char* volatile lo = nullptr;
  const char* volatile hi = nullptr;
  volatile int armed = 0;
};
guard& this_thread_guard();
void unblock_bus_error();

template <class Read>
bool read_mapped(const char* lo, const char* hi, Read&& read) {
  guard& g = this_thread_guard();
  if (g.armed) {
    read();
    return true;
  }
  g.lo = lo;
  g.hi = hi;
  // sigsetjmp without the signal mask, which would cost a system call per
  // read: the rare jump back unblocks SIGBUS itself instead (a handler run
  // by a tool that wraps handlers may have blocked it).
  if (sigsetjmp(g.jump, 0) != 0) {
    g.armed = 0;
    unblock_bus_error();
    return false;
  }
  g.armed = 1;
  read();
  g.armed = 0;
  return true;
}

}  // namespace mapped_bytes
