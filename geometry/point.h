// Point_np: a point of Euclidean space with any number of coordinates, and the
// two numeric constants shared by the matchers.
// A point never changes after construction; x and y cache coords[0] and
// coords[1] for two-dimensional points (0.0 otherwise). distance() is O(dim).
// Up to two coordinates are stored inside the point, so a planar point
// needs no allocation; longer ones go to the heap.
#pragma once

#include <limits>
#include <vector>

#include "geometry/inline_array.h"

// Start value of minimum searches: the largest finite double.
extern const double INF_np;
// Comparison tolerance of the residual-graph matcher.
extern const double EPS_np;

// The coordinates of a point, with the value semantics of std::vector<double>.
using CoordArray = InlineArray<double, 2>;

class Point_np {
public:
    CoordArray coords;  // all coordinates; its length is the dimension
    double x = 0.0;     // coords[0] when the dimension is 2, else 0.0
    double y = 0.0;     // coords[1] when the dimension is 2, else 0.0

    Point_np() = default;
    explicit Point_np(const std::vector<double>& coords);
    Point_np(const Point_np&) = default;
    Point_np(Point_np&&) noexcept = default;
    Point_np& operator=(const Point_np&) = default;
    Point_np& operator=(Point_np&&) noexcept = default;
    ~Point_np() = default;

    // Euclidean distance, summed coordinate by coordinate as
    // sum = diff * diff + sum, then the square root. The distance from p to q
    // and from q to p are bit-identical.
    // Precondition: both points have the same dimension; otherwise an error
    // line goes to standard error and the process aborts.
    double distance(const Point_np& other) const;
};
