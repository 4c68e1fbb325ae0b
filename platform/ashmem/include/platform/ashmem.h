#pragma once
// Anonymous shared memory: the device's "/dev/ashmem" driver. Here a memfd
// stands in; the size ioctl becomes a truncate.

#include <stddef.h>
#include <sys/ioctl.h>

#define ASHMEM_NAME_LEN 256
#define __ASHMEMIOC 0x77
#define ASHMEM_SET_NAME _IOW(__ASHMEMIOC, 1, char[ASHMEM_NAME_LEN])
#define ASHMEM_SET_SIZE _IOW(__ASHMEMIOC, 3, size_t)
#define ASHMEM_GET_SIZE _IO(__ASHMEMIOC, 4)

#ifdef __cplusplus
extern "C" {
#endif

// Opens a new region of size 0 (the device's open of "/dev/ashmem"); -1 and
// errno on failure. The descriptor is close-on-exec.
int ashmem_open(void);
// The driver's ioctls on a region from ashmem_open: ASHMEM_SET_SIZE (arg:
// the size), ASHMEM_GET_SIZE (returns the size), ASHMEM_SET_NAME (arg: a
// name). -1 and errno otherwise.
int ashmem_ioctl(int fd, unsigned long request, unsigned long arg);

#ifdef __cplusplus
}
#endif
