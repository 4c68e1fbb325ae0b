#pragma once
// Car packages and the choice of the car: a package holds one car's folder
// tree as a flat list of records; installing unpacks it under the files
// directory's ".tmp/", selecting makes an installed car the one drawn.

#include <stdint.h>

#include <string>

constexpr uint32_t kPackageNameMax = 256;
constexpr uint32_t kPackageDataMax = 0xFFFFC;
// Smallest sizes of a complete car's geometry file and wheel picture.
constexpr long kCarParamsMinSize = 1024;
constexpr long kCarWheelMinSize = 512;

// Writes the records of the package at packagePath under destination (a
// folder path ending in "/"). 1 read to its end, -2 cannot be opened, -4 a
// bad record: a length over its limit, a wrong end marker, a record cut
// short, or a name that would leave the destination.
int UnpackFiles(const char* packagePath, const char* destination);

// A record or car name that stays inside its folder: not empty, no NUL,
// not beginning with "/" or "\", no ".." between separators of either kind.
bool AvmNameStaysInside(const std::string& name);

// mode 1 installs the package car (a name under common/ or an absolute
// path), 0 and 2 to 10 select the installed car of that name; the library
// mutex is held by the caller. 1 done; -1 no package, -2 and -4 as
// UnpackFiles or an incomplete car, -5 no such complete car, -9 bad mode.
int32_t AvmSetCar(const char* car, int32_t mode);
