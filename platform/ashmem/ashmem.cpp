/*
 * Emulates the shared memory driver's calls on a memfd. ashmem_open makes an empty file, and
 * ashmem_ioctl then sizes it, reports its size or accepts a name. The file size is the only state
 * kept.
 */
#include "platform/ashmem.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

extern "C" int ashmem_open(void) { return memfd_create("ashmem", MFD_CLOEXEC); }

extern "C" int ashmem_ioctl(int fd, unsigned long request, unsigned long arg) {
    switch (request) {
    case ASHMEM_SET_SIZE: {
        struct stat st;
        if (fstat(fd, &st) != 0) return -1;
        // The driver sets the size once, before the first map.
        if (st.st_size != 0 || arg == 0 || arg > static_cast<unsigned long>(INT_MAX)) {
            errno = EINVAL;
            return -1;
        }
        return ftruncate(fd, static_cast<off_t>(arg));
    }
    case ASHMEM_GET_SIZE: {
        struct stat st;
        if (fstat(fd, &st) != 0) return -1;
        return static_cast<int>(st.st_size);
    }
    case ASHMEM_SET_NAME:
        return arg != 0 ? 0 : (errno = EFAULT, -1);
    default:
        errno = ENOTTY;
        return -1;
    }
}
