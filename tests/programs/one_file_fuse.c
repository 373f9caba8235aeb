/* A user-space file system for the end-to-end tests, holding one file:
 *   helper-test-fuse <source file> <mount point> [-f] [-s] [fuse options]
 * mounts a read-only directory whose one entry, "program", has the bytes of
 * <source file> (read from it at every request) and mode 0755. The tests
 * serve a copy of the allowed program this way and expect the service to
 * refuse it without reading it. A second name, "trap", is never answered:
 * a lookup of it waits until the server is killed, as a hostile server's
 * would, so a service that asks for it is stuck. */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int source_fd = -1;
static const char kName[] = "program";

static int is_program(const char *path) { return strcmp(path + 1, kName) == 0 && path[0] == '/'; }

static void never_answer(void) {
  for (;;) pause();
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, "/trap") == 0) never_answer();
  if (!is_program(path)) return -ENOENT;
  struct stat source;
  if (fstat(source_fd, &source) != 0) return -errno;
  st->st_mode = S_IFREG | 0755;
  st->st_nlink = 1;
  st->st_size = source.st_size;
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kName, NULL, 0, 0);
  return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  if (!is_program(path)) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)fi;
  if (!is_program(path)) return -ENOENT;
  ssize_t n = pread(source_fd, buf, size, offset);
  return n < 0 ? -errno : (int)n;
}

static const struct fuse_operations operations = {
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .read = fs_read,
};

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <source file> <mount point> [fuse options]\n", argv[0]);
    return 2;
  }
  source_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (source_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  /* fuse_main sees the program name, then the mount point and the options. */
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &operations, NULL);
}
