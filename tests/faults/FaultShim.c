// A system-call fault shim for LD_PRELOAD: counts the calls of open, openat, write, fsync,
// fdatasync, rename, renameat2, mkdir and close that the program makes, and fails the Nth of them
// with a chosen errno, as storage does when it is full, broken or locked. Controlled by the
// environment:
//   TIDEWELL_FAULT_N       which counted call fails (1 for the first; 0 or unset: none, only count)
//   TIDEWELL_FAULT_ERRNO   ENOSPC (default), EIO or EACCES
//   TIDEWELL_FAULT_CALLS   a comma list of the functions counted (default: all of them)
//   TIDEWELL_FAULT_REPORT  a file that receives the number of counted calls and the failed call's
//                          name at exit, or when the program calls tidewell_fault_shim_report()
//   TIDEWELL_FAULT_ARMED   1 to count from the start; otherwise counting starts when the program
//                          calls tidewell_fault_shim_arm(), so that its test setup is left alone
// Only storage is failed: calls on descriptors that are not regular files or directories
// (sockets, pipes, eventfds, terminals) and on standard input, output and error are never counted,
// so that the program's complaint stays visible. The variables are removed from the environment at start, so that processes the
// program starts run without faults.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static atomic_long counted;
static atomic_int armed;
static long failAt;
static int failErrno = ENOSPC;
static char calls[256] = "open,openat,write,fsync,fdatasync,rename,renameat2,mkdir,close";
static char report[4096];
static const char* _Atomic failedName;

void tidewell_fault_shim_arm(void) {
  atomic_store(&armed, 1);
}

static int listed(const char* name) {
  size_t length = strlen(name);
  for (const char* p = calls; *p;) {
    const char* comma = strchr(p, ',');
    size_t n = comma ? (size_t)(comma - p) : strlen(p);
    if (n == length && strncmp(p, name, n) == 0) return 1;
    if (!comma) break;
    p = comma + 1;
  }
  return 0;
}

// True when this call is the one to fail (errno is then set).
static int shouldFail(const char* name) {
  if (!atomic_load(&armed) || !listed(name)) return 0;
  long n = atomic_fetch_add(&counted, 1) + 1;
  if (failAt > 0 && n == failAt) {
    failedName = name;
    errno = failErrno;
    return 1;
  }
  return 0;
}

void tidewell_fault_shim_report(void) {
  if (!report[0]) return;
  FILE* out = fopen(report, "w");
  if (!out) return;
  const char* name = failedName;
  fprintf(out, "%ld %s\n", atomic_load(&counted), name ? name : "-");
  fclose(out);
}

__attribute__((constructor)) static void setUp(void) {
  const char* n = getenv("TIDEWELL_FAULT_N");
  if (n) failAt = strtol(n, NULL, 10);
  const char* e = getenv("TIDEWELL_FAULT_ERRNO");
  if (e && strcmp(e, "EIO") == 0) failErrno = EIO;
  if (e && strcmp(e, "EACCES") == 0) failErrno = EACCES;
  const char* c = getenv("TIDEWELL_FAULT_CALLS");
  if (c && *c) snprintf(calls, sizeof calls, "%s", c);
  const char* r = getenv("TIDEWELL_FAULT_REPORT");
  if (r) snprintf(report, sizeof report, "%s", r);
  const char* a = getenv("TIDEWELL_FAULT_ARMED");
  if (a && strcmp(a, "1") == 0) atomic_store(&armed, 1);
  unsetenv("LD_PRELOAD");
  unsetenv("TIDEWELL_FAULT_N");
  unsetenv("TIDEWELL_FAULT_ERRNO");
  unsetenv("TIDEWELL_FAULT_CALLS");
  unsetenv("TIDEWELL_FAULT_REPORT");
  unsetenv("TIDEWELL_FAULT_ARMED");
  atexit(tidewell_fault_shim_report);
}

// Whether a call on this descriptor counts: regular files and directories above standard error.
static int storage(int fd) {
  struct stat st;
  return fd > 2 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (shouldFail("open")) return -1;
  return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (shouldFail("open")) return -1;
  return NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (shouldFail("openat")) return -1;
  return NEXT(openat)(dir, path, flags, mode);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (storage(fd) && shouldFail("write")) return -1;
  return NEXT(write)(fd, buffer, count);
}

int fsync(int fd) {
  if (storage(fd) && shouldFail("fsync")) return -1;
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  if (storage(fd) && shouldFail("fdatasync")) return -1;
  return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to) {
  if (shouldFail("rename")) return -1;
  return NEXT(rename)(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (shouldFail("renameat2")) return -1;
  return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (shouldFail("mkdir")) return -1;
  return NEXT(mkdir)(path, mode);
}

int close(int fd) {
  if (storage(fd) && shouldFail("close")) {
    // The descriptor is released all the same, as close(2) does on Linux even when it fails.
    NEXT(close)(fd);
    errno = failErrno;
    return -1;
  }
  return NEXT(close)(fd);
}
