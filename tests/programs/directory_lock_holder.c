/* Holds a directory's lock for as long as it runs, as any user can:
 *   helper-test-lock-holder <mount point> <directory>...
 * mounts a user-space file system of one file whose reads are never
 * answered (through fusermount3, or directly inside a user namespace),
 * maps that file, and has getdents64 fill the mapping from each directory:
 * the call sleeps in the page fault with the directory's lock held shared.
 * A mkdir in the directory then queues for the lock exclusively, and every
 * lookup of a name the kernel has not cached waits behind it. Prints "held"
 * once every directory is held, and lets go when its standard input ends
 * (the file system's connection is dropped, the fault fails). */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kFile[] = "/stall";

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kFile) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = 1 << 20;
  return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  (void)fi;
  return strcmp(path, kFile) == 0 ? 0 : -ENOENT;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)path, (void)buf, (void)size, (void)offset, (void)fi;
  for (;;) pause();  /* never answered */
  return -EIO;
}

static const struct fuse_operations operations = {.getattr = fs_getattr, .open = fs_open, .read = fs_read};

static void *serve(void *fuse) {
  struct fuse_loop_config *config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, 64);
  fuse_loop_mt(fuse, config);
  return NULL;
}

static char state_of(pid_t pid) {
  char name[64], text[512];
  snprintf(name, sizeof name, "/proc/%d/stat", pid);
  FILE *f = fopen(name, "r");
  if (!f) return '?';
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  char *end = strrchr(text, ')');
  return end && end[1] == ' ' ? end[2] : '?';
}

static int wait_asleep(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (state_of(pid) == 'D') return 0;
    usleep(10000);
  }
  return -1;
}

/* `fd` is the file, opened once: a second open would wait for the page
 * the first fault is reading. */
static int hold(int fd, const char *directory) {
  void *map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return perror("mmap"), -1;
  int dir = open(directory, O_RDONLY | O_DIRECTORY);
  if (dir < 0) return perror(directory), -1;
  pid_t reader = fork();
  if (reader == 0) {
    /* Nothing of the file system's connection stays here: once the holder
     * ends, the connection is dropped and the fault fails. */
    if (dup2(dir, 0) < 0 || syscall(SYS_close_range, 1, ~0U, 0) != 0) _exit(1);
    syscall(SYS_getdents64, 0, map, 4096);
    _exit(0);
  }
  close(dir);
  if (wait_asleep(reader) != 0) return fprintf(stderr, "getdents64 did not sleep\n"), -1;
  pid_t writer = fork();
  if (writer == 0) {
    char name[4096];
    snprintf(name, sizeof name, "%s/.helper-lock-%d", directory, (int)getpid());
    syscall(SYS_close_range, 0, ~0U, 0);
    mkdir(name, 0700);
    _exit(0);
  }
  if (wait_asleep(writer) != 0) return fprintf(stderr, "mkdir did not queue\n"), -1;
  return 0;
}

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <mount point> <directory>...\n", argv[0]);
    return 2;
  }
  char *fuse_argv[] = {argv[0], NULL};
  struct fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
  struct fuse *fuse = fuse_new(&args, &operations, sizeof operations, NULL);
  if (!fuse || fuse_mount(fuse, argv[1]) != 0) return fprintf(stderr, "cannot mount %s\n", argv[1]), 1;
  pthread_t server;
  pthread_create(&server, NULL, serve, fuse);
  char file[4096];
  snprintf(file, sizeof file, "%s%s", argv[1], kFile);
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return perror(file), 1;
  for (int i = 2; i < argc; ++i) {
    if (hold(fd, argv[i]) != 0) return 1;
  }
  printf("held\n");
  fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  /* Ending drops the connection: every request left unanswered fails, and
   * the children's calls return. */
  _exit(0);
}
