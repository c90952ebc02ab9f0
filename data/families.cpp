#include "data/families.h"

#include <cmath>
#include <cstdint>

#include "data/dataset.h"

namespace {

double next_unit(std::mt19937& engine) {
    const auto g1 = static_cast<std::uint32_t>(engine());
    const auto g2 = static_cast<std::uint32_t>(engine());
    return unit_interval_from_words(g1, g2);
}

// Two independent standard normal values from two uniforms (Box-Muller).
void next_normal_pair(std::mt19937& engine, double& z0, double& z1) {
    const double u1 = 1.0 - next_unit(engine);  // in (0, 1]: log is finite
    const double u2 = next_unit(engine);
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 2.0 * 3.14159265358979323846 * u2;
    z0 = r * std::cos(a);
    z1 = r * std::sin(a);
}

std::vector<Point_np> mixture(int n, const std::vector<Point_np>& centres, double sd, std::mt19937& engine) {
    std::vector<Point_np> points;
    points.reserve(static_cast<std::size_t>(n));
    const double k = static_cast<double>(centres.size());
    for (int i = 0; i < n; ++i) {
        auto c = static_cast<std::size_t>(next_unit(engine) * k);
        if (c >= centres.size()) c = centres.size() - 1;
        double z0 = 0.0, z1 = 0.0;
        next_normal_pair(engine, z0, z1);
        points.emplace_back(std::vector<double>{centres[c].x + sd * z0, centres[c].y + sd * z1});
    }
    return points;
}

}  // namespace

std::string family_name(Family f) {
    switch (f) {
        case Family::uniform: return "uniform";
        case Family::clustered: return "clustered";
        case Family::concentrated: return "concentrated";
        case Family::two_scale: return "two-scale";
        case Family::uniform_clustered: return "uniform-clustered";
        case Family::clustered_uniform: return "clustered-uniform";
    }
    return "uniform";
}

bool parse_family(const std::string& name, Family& out) {
    for (Family f : all_families()) {
        if (family_name(f) == name) {
            out = f;
            return true;
        }
    }
    return false;
}

const std::vector<Family>& all_families() {
    static const std::vector<Family> families{Family::uniform,   Family::clustered,
                                              Family::concentrated, Family::two_scale,
                                              Family::uniform_clustered, Family::clustered_uniform};
    return families;
}

PointLists generate_family(Family f, int n, std::mt19937& engine, const FamilyParams& p) {
    PointLists out;
    if (n <= 0) return out;
    switch (f) {
        case Family::uniform:
            out.servers = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
            out.requests = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
            break;
        case Family::clustered: {
            const std::vector<Point_np> centres =
                generateRandomPoints(p.clusters > 0 ? p.clusters : 1, p.coord_min, p.coord_max, 2, engine);
            out.servers = mixture(n, centres, p.cluster_sd, engine);
            out.requests = mixture(n, centres, p.cluster_sd, engine);
            break;
        }
        case Family::concentrated: {
            out.servers = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
            const double h = p.box_side / 2.0;
            std::vector<Point_np> box = generateRandomPoints(n, 0.0, 1.0, 2, engine);
            out.requests.reserve(box.size());
            for (const Point_np& b : box) {
                out.requests.emplace_back(
                    std::vector<double>{p.box_x - h + p.box_side * b.x, p.box_y - h + p.box_side * b.y});
            }
            break;
        }
        case Family::two_scale:
            out.servers = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
            out.requests = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
            for (std::size_t i = 1; i < out.servers.size(); i += 2) {
                const Point_np& s = out.servers[i];
                out.servers[i] = Point_np(std::vector<double>{s.x + p.far_shift, s.y});
            }
            break;
        case Family::uniform_clustered:
        case Family::clustered_uniform: {
            const std::vector<Point_np> centres =
                generateRandomPoints(p.clusters > 0 ? p.clusters : 1, p.coord_min, p.coord_max, 2, engine);
            if (f == Family::uniform_clustered) {
                out.servers = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
                out.requests = mixture(n, centres, p.cluster_sd, engine);
            } else {
                out.servers = mixture(n, centres, p.cluster_sd, engine);
                out.requests = generateRandomPoints(n, p.coord_min, p.coord_max, 2, engine);
            }
            break;
        }
    }
    return out;
}
