/*
 * Checks the region's life from open to map: one sizing, refusal of a second or zero size, and two
 * maps that see the same bytes.
 */
#include "platform/ashmem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

TEST(Ashmem, region_is_sized_once_and_shared_between_maps) {
    int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, ashmem_ioctl(fd, ASHMEM_SET_SIZE, 8192));
    EXPECT_EQ(8192, ashmem_ioctl(fd, ASHMEM_GET_SIZE, 0));
    // A region that already has a size keeps it, even when the new one is smaller.
    EXPECT_EQ(-1, ashmem_ioctl(fd, ASHMEM_SET_SIZE, 4096));
    auto *a = static_cast<unsigned char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    auto *b = static_cast<unsigned char *>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(MAP_FAILED, a);
    ASSERT_NE(MAP_FAILED, b);
    // The last byte of 8192, so both maps must cover the full size.
    a[8191] = 0x5a;
    EXPECT_EQ(0x5a, b[8191]);
    munmap(a, 8192);
    munmap(b, 8192);
    close(fd);
}

TEST(Ashmem, zero_size_and_unknown_requests_are_refused) {
    int fd = ashmem_open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, ashmem_ioctl(fd, ASHMEM_SET_SIZE, 0));
    EXPECT_EQ(-1, ashmem_ioctl(fd, 0x1234, 0));
    close(fd);
}
