// Helpers shared by the test executables: a brute-force optimum for tiny
// instances, a fresh scratch directory per test process, a whole-file read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/point.h"

namespace test_support {

// Minimum over every injective assignment of the requests to the servers of
// the sum of the distances, added in request order as every cost is reported
// (infinity when there are more requests than servers).
inline double brute_force_optimum(const std::vector<Point_np>& servers,
                                  const std::vector<Point_np>& requests) {
    std::vector<bool> used(servers.size(), false);
    double best = std::numeric_limits<double>::infinity();
    const auto place = [&](const auto& self, std::size_t r, double sum) -> void {
        if (sum >= best) return;  // distances are never negative
        if (r == requests.size()) {
            best = sum;
            return;
        }
        for (std::size_t s = 0; s < servers.size(); ++s) {
            if (used[s]) continue;
            used[s] = true;
            self(self, r + 1, sum + servers[s].distance(requests[r]));
            used[s] = false;
        }
    };
    place(place, 0, 0.0);
    return best;
}

// An empty directory under the test temporary directory, named after the
// process so that concurrent test processes never share one.
inline std::filesystem::path fresh_dir(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) /
                                      ("lx_test_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The whole content of a file, byte for byte ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace test_support
