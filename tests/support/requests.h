// Request records for tests: a current-layout record for a service and numbers.
#pragma once

#include <cstdint>

#include "halvorn/driver.h"

namespace testing_support {

inline IORequest MakeRequest(uint16_t service, int16_t n1, int16_t n2, int16_t n3, int16_t n4,
                             uint16_t blockSize = 1, uint16_t count = 1) {
    IORequest r{};
    r.version = 6;
    r.service = service;
    r.count = count;
    r.blockSize = blockSize;
    r.n1 = n1;
    r.n2 = n2;
    r.n3 = n3;
    r.n4 = n4;
    return r;
}

}  // namespace testing_support
