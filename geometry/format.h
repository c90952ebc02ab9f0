// Exact text forms of doubles: the shortest decimal text that reads back to
// the same double (std::to_chars round trip).
#pragma once

#include <string>

#include "geometry/point.h"

std::string format_double_exact(double v);
// The coordinates of p, comma-separated, each in its exact text form.
std::string format_coords(const Point_np& p);
