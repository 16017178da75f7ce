#include "reader/blocks/mapped_bytes.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/vfs.h>

#include <cstdint>
#include <mutex>

namespace mapped_bytes {
namespace {

constexpr uintptr_t page_size = 4096;

struct sigaction previous_action;

// A SIGBUS on a mapped address while this thread reads inside
// read_mapped jumps back there; any other goes on to the previous action.
void on_bus_error(int signal, siginfo_t* info, void* context) {
  guard& g = this_thread_guard();
  const char* at = static_cast<const char*>(info->si_addr);
  if (g.armed && at >= g.lo && at < g.hi) {
    g.armed = 0;
    siglongjmp(g.jump, 1);
  }
  if (previous_action.sa_flags & SA_SIGINFO) {
    if (previous_action.sa_sigaction) previous_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
    return;
  }
  // The default action: put it back, and the faulting access, run again
  // on return, takes it.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
  });
}

// Filesystems whose files are read with pread (statfs's f_type).
constexpr long network_filesystems[] = {
    0x6969,      // NFS
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x517B,      // SMB
    0x65735546,  // FUSE (sshfs, s3fs, ...)
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
    0x5346414F,  // AFS
};

}  // namespace

guard& this_thread_guard() {
  thread_local guard g;
  return g;
}

void unblock_bus_error() {
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

bool maps_well(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  for (long type : network_filesystems)
    if (long(fs.f_type) == type) return false;
  return true;
}

const char* map_file(int fd, uint64_t size) {
  if (size == 0 || size > uint64_t(SIZE_MAX)) return nullptr;
  // The guard's thread-local state exists before any fault can need it.
  (void)this_thread_guard();
  install_handler();
  void* at = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  madvise(at, size_t(size), MADV_SEQUENTIAL);
  return static_cast<const char*>(at);
}

void unmap_file(const char* at, uint64_t size) {
  if (at) munmap(const_cast<char*>(at), size_t(size));
}

void fetch_ahead(const char* at, uint64_t n) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(at) & ~(page_size - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(at) + n;
  if (n == 0) return;
  void* start = reinterpret_cast<void*>(from);
  // Into this process's page tables too, so that the inflating threads take
  // no page faults (each costs about as much as copying the page would);
  // pages past a shrunken file's end make this fail, not fault. Kernels
  // before 5.14 only take the hint to read the pages into their cache.
#ifdef MADV_POPULATE_READ
  if (madvise(start, to - from, MADV_POPULATE_READ) == 0) return;
#endif
  madvise(start, to - from, MADV_WILLNEED);
}

void drop_behind(const char* at, uint64_t n) {
  const uintptr_t from =
      (reinterpret_cast<uintptr_t>(at) + page_size - 1) & ~(page_size - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(at) + n) & ~(page_size - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace mapped_bytes
