// usage: car_package CAR_DIR CAR_NAME OUT_FILE
// Packs the files under CAR_DIR as the car CAR_NAME.
#include "CarPackageWriter.h"

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: car_package CAR_DIR CAR_NAME OUT_FILE\n");
        return 2;
    }
    const std::vector<CarPackageRecord> records = CarPackageRecordsOf(argv[1], argv[2]);
    if (records.empty() || !CarPackageWrite(argv[3], records)) {
        fprintf(stderr, "car_package: nothing packed from %s\n", argv[1]);
        return 1;
    }
    printf("%zu files of car %s in %s\n", records.size(), argv[2], argv[3]);
    return 0;
}
