// driver_LX: the batch experiment. Runs ten instances of each size in nested
// OpenMP parallel loops, writes one result file per instance under
// PlotData/<n>/, and prints progress lines. Takes no arguments.
#include <omp.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "driver_LX/result.h"
#include "driver_LX/runner.h"
#include "driver_LX/seed_source.h"
#include "matching/online_dynamic_matching.h"

int main() {
    const double delta = 0.001;
    const int dim = 2;
    const double coord_min = 0.0;
    const double coord_max = 100.0;
    const int instances = 10;
    const std::vector<int> n_values = {10000};

    int failed = 0;
    SharedSeedSource* device = new SharedSeedSource();

#pragma omp parallel for schedule(dynamic, 1)
    for (int s = 0; s < static_cast<int>(n_values.size()); ++s) {
        const int n = n_values[static_cast<std::size_t>(s)];
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = 0; i < instances; ++i) {
            const unsigned int draw = (*device)();
            const unsigned int seed =
                draw + 1000u * static_cast<unsigned int>(omp_get_thread_num()) + static_cast<unsigned int>(i);
            std::mt19937 engine(seed);
            Result* result = nullptr;
            try {
                result = runInstance(n, n, i, coord_min, coord_max, dim, delta, engine);
            } catch (const PromotionPastLastLevel& e) {
                std::cerr << std::string(e.what()) + " in " + point_file_path(n, i, dim) + "\n" << std::flush;
#pragma omp atomic write
                failed = 1;
            }
            if (result) {
                write_result_file(result_file_path(n, i, delta, dim), *result);
                delete result;
            }
            std::cout << "Instance " << (i + 1) << " of n = " << n << " in Taxi with delta = " << delta
                      << " is done." << std::endl;
        }
        std::cout << "\n" << "n_value = " << n << " is done." << "\n" << std::endl;
    }

    delete device;
    return failed;
}
