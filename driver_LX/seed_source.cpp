#include "driver_LX/seed_source.h"

#include <iostream>

#include "data/dataset.h"

SharedSeedSource::SharedSeedSource() {
    try {
        device_ = std::make_unique<std::random_device>();
    } catch (const std::exception&) {
        std::cerr << "Warning: no nondeterministic random device; seeding from the system clock" << std::endl;
    }
}

unsigned int SharedSeedSource::operator()() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_) {
        try {
            return (*device_)();
        } catch (const std::exception&) {
            device_.reset();
            std::cerr << "Warning: the random device failed; seeding from the system clock" << std::endl;
        }
    }
    return clock_seed();
}
