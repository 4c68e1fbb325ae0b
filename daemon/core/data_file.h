#pragma once
// Files in the daemon's data folders. The folders are writable by every user
// (the head-unit applications need that), so a name there may have been
// planted as a link, a FIFO or a device: such files are never followed, never
// waited on and never changed.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trelk_log.h"

// Opens path (flags as for open(2); O_CREAT takes mode) without following a
// link and without blocking, and keeps it only when it is a regular file.
// Returns the descriptor (blocking again, close-on-exec) or -1; a refused
// file is logged under the function's name.
inline int data_file_open(const char *function, const char *path, int flags, mode_t mode) {
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == ELOOP) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s is a link, refused", function, path);
        }
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s is not a regular file, refused", function,
                            path);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
