/* Preloaded into a program under test (LD_PRELOAD) to make the reads of
 * one file go wrong the way a disk or a download in progress does; every
 * other read goes through untouched. Set in the environment:
 *
 *   TGA_FAULT_FILE=PATH     the file whose reads go wrong
 *   TGA_FAULT_EIO_AT=N      a read at byte N or later fails with EIO; one
 *                           that would cross N stops there (a bad sector)
 *   TGA_FAULT_GROW=PATH     the first time a read of the file meets its
 *                           end, PATH's bytes are appended to it (the file
 *                           grows after the reader saw its end)
 *   TGA_FAULT_CHANGE_AT=N   each read that covers byte N after the first
 *                           finds it changed again (the file is being
 *                           rewritten while it is read)
 *
 * Only read() is replaced: the SDK's file stream reads with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

typedef ssize_t (*ReadFn)(int, void *, size_t);

static ReadFn realRead(void) {
  static ReadFn next;
  if (!next) next = (ReadFn)dlsym(RTLD_NEXT, "read");
  return next;
}

static int isFaultFile(int fd, const char *path) {
  struct stat a, b;
  return path && fstat(fd, &a) == 0 && stat(path, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void append(const char *target, const char *from) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  const int out = open(target, O_WRONLY | O_APPEND | O_CLOEXEC);
  char buf[65536];
  ssize_t n;
  while (in >= 0 && out >= 0 && (n = realRead()(in, buf, sizeof buf)) > 0)
    for (ssize_t done = 0, w; done < n; done += w)
      if ((w = write(out, buf + done, (size_t)(n - done))) <= 0) abort();
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

ssize_t read(int fd, void *buf, size_t count) {
  const char *path = getenv("TGA_FAULT_FILE");
  if (!isFaultFile(fd, path)) return realRead()(fd, buf, count);
  const char *eio = getenv("TGA_FAULT_EIO_AT");
  if (eio) {
    const long long limit = atoll(eio);
    const long long at = (long long)lseek(fd, 0, SEEK_CUR);
    if (at >= limit) {
      errno = EIO;
      return -1;
    }
    if (at + (long long)count > limit) count = (size_t)(limit - at);
  }
  const long long start = (long long)lseek(fd, 0, SEEK_CUR);
  const ssize_t n = realRead()(fd, buf, count);
  const char *change = getenv("TGA_FAULT_CHANGE_AT");
  if (change && n > 0) {
    static int covered;
    const long long at = atoll(change);
    if (start <= at && at < start + n)
      ((unsigned char *)buf)[at - start] ^= (unsigned char)covered++;
  }
  static int grown;
  const char *grow = getenv("TGA_FAULT_GROW");
  if (n == 0 && count > 0 && grow && !grown) {
    grown = 1;
    append(path, grow);
  }
  return n;
}
