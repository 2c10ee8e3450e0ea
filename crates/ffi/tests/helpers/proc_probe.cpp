// A child program for the process tests.
//   proc_probe report   write "fd N DEV:INO" per open descriptor, "env K=V" per
//                       environment entry and "pgid N" to descriptor 3, exit 0
//   proc_probe exit N   exit with status N
//   proc_probe sleep    wait for a signal
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "exit") == 0) return argc > 2 ? atoi(argv[2]) : 0;
  if (strcmp(mode, "sleep") == 0) {
    for (;;) pause();
  }
  if (strcmp(mode, "report") == 0) {
    char out[16384];
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd == own) continue;
      struct stat st;
      if (fstat(fd, &st) != 0) continue;
      n += (size_t)snprintf(out + n, sizeof out - n, "fd %d %lu:%lu\n", fd, (unsigned long)st.st_dev,
                            (unsigned long)st.st_ino);
    }
    closedir(d);
    for (char** e = environ; *e; ++e) n += (size_t)snprintf(out + n, sizeof out - n, "env %s\n", *e);
    n += (size_t)snprintf(out + n, sizeof out - n, "pgid %d\n", (int)getpgrp());
    return write(3, out, n) == (ssize_t)n ? 0 : 1;
  }
  return 2;
}
