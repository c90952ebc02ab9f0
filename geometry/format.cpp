#include "geometry/format.h"

#include <charconv>

std::string format_double_exact(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string format_coords(const Point_np& p) {
    std::string out;
    for (std::size_t i = 0; i < p.coords.size(); ++i) {
        if (i) out += ',';
        out += format_double_exact(p.coords[i]);
    }
    return out;
}
