/* A library for LD_PRELOAD that makes a process's disk fail as a full or failing disk does: once
 * armed (ombri_io_faults_arm, which the driver calls at a step of a change), the writes and syncs
 * of regular files and folders are counted from the first sync on (the database's sync of its
 * log at a commit, when armed just before it), and the one numbered OMBRI_IO_FAULT_FROM and every
 * later one fail with OMBRI_IO_FAULT_ERRNO ("EIO", the default, or "ENOSPC"). Pipes, sockets and
 * terminals are never failed, so that the driver still talks to its test. When
 * OMBRI_IO_FAULT_REPORT names a file, the number of calls counted is written there at exit, so
 * that a test knows how many moments there are to fail at. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef int (*sync_fn)(int);

static write_fn real_write;
static pwrite_fn real_pwrite;
static pwrite_fn real_pwrite64;
static writev_fn real_writev;
static pwritev_fn real_pwritev;
static sync_fn real_fsync;
static sync_fn real_fdatasync;

static atomic_int armed;
static atomic_int counting;
static atomic_long counted;
static long fail_from = -1;
static int fail_errno = EIO;

static void* next_symbol(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (!found)
        abort();
    return found;
}

__attribute__((constructor)) static void load(void)
{
    real_write = (write_fn)next_symbol("write");
    real_pwrite = (pwrite_fn)next_symbol("pwrite");
    real_pwrite64 = (pwrite_fn)next_symbol("pwrite64");
    real_writev = (writev_fn)next_symbol("writev");
    real_pwritev = (pwritev_fn)next_symbol("pwritev");
    real_fsync = (sync_fn)next_symbol("fsync");
    real_fdatasync = (sync_fn)next_symbol("fdatasync");
    const char* from = getenv("OMBRI_IO_FAULT_FROM");
    if (from && *from)
        fail_from = strtol(from, NULL, 10);
    const char* code = getenv("OMBRI_IO_FAULT_ERRNO");
    if (code && strcmp(code, "ENOSPC") == 0)
        fail_errno = ENOSPC;
}

__attribute__((destructor)) static void unload(void)
{
    const char* report = getenv("OMBRI_IO_FAULT_REPORT");
    if (!report || !*report)
        return;
    const int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", atomic_load(&counted));
    if (length > 0)
        (void)real_write(fd, text, (size_t)length);
    close(fd);
}

void ombri_io_faults_arm(void)
{
    atomic_store(&armed, 1);
}

/* Whether the call on `fd` fails: only calls on files and folders count, from the first sync
 * after arming on. */
static int fails(int fd, int is_sync)
{
    if (!atomic_load(&armed))
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return 0;
    if (!atomic_load(&counting)) {
        if (!is_sync)
            return 0;
        atomic_store(&counting, 1);
    }
    const long number = atomic_fetch_add(&counted, 1) + 1;
    if (fail_from > 0 && number >= fail_from) {
        errno = fail_errno;
        return 1;
    }
    return 0;
}

ssize_t write(int fd, const void* bytes, size_t size)
{
    return fails(fd, 0) ? -1 : real_write(fd, bytes, size);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset)
{
    return fails(fd, 0) ? -1 : real_pwrite(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset)
{
    return fails(fd, 0) ? -1 : real_pwrite64(fd, bytes, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    return fails(fd, 0) ? -1 : real_writev(fd, parts, count);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset)
{
    return fails(fd, 0) ? -1 : real_pwritev(fd, parts, count, offset);
}

int fsync(int fd)
{
    return fails(fd, 1) ? -1 : real_fsync(fd);
}

int fdatasync(int fd)
{
    return fails(fd, 1) ? -1 : real_fdatasync(fd);
}
