/*
 * Fills fixed-size name fields, zeroing the whole field first so that a name cut to size - 1 bytes
 * still ends in a zero.
 */
#include "CameraRecords.h"

#include <cstring>

void CopyCameraName(char* field, int size, const char* name)
{
    if (field == nullptr || size <= 0) return;
    std::memset(field, 0, static_cast<size_t>(size));
    if (name == nullptr) return;
    size_t len = strnlen(name, static_cast<size_t>(size - 1));
    std::memcpy(field, name, len);
}
