#include "geometry/point.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

const double INF_np = std::numeric_limits<double>::max();
const double EPS_np = 1e-9;

Point_np::Point_np(const std::vector<double>& c) {
    coords.assign(c.begin(), c.end());
    if (coords.size() == 2) {
        x = coords[0];
        y = coords[1];
    }
}

double Point_np::distance(const Point_np& other) const {
    if (coords.size() != other.coords.size()) {
        std::fprintf(stderr,
                     "ERROR: Point::distance dimension mismatch: this has dim=%zu, other has dim=%zu\n",
                     coords.size(), other.coords.size());
        std::fflush(stderr);
        std::abort();
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < coords.size(); ++i) {
        const double diff = coords[i] - other.coords[i];
        sum = diff * diff + sum;
    }
    return std::sqrt(sum);
}
