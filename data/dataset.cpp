#include "data/dataset.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <unordered_set>

#include "data/console.h"
#include "geometry/format.h"

const int MAX_RECORDS = 2600000;

namespace {

// Writes msg and a newline to standard error as one line in one write, bytes
// verbatim (embedded NUL characters included), and flushes.
void report(const std::string& msg) { write_line(stderr, msg); }

void report_record_count(int record_count) {
    if (record_count > MAX_RECORDS) report("Start index and end index mismatch");
}

// Converts field into coord when it holds a number at its start that strtod
// converts without a range error (infinity and NaN forms included);
// otherwise reports it and leaves coord unchanged. A range error is an
// overflow or an underflow (a result too small to be held exactly, which
// strtod rounds to a subnormal or zero).
void convert_into(const std::string& field, double& coord) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    const bool range_error = errno == ERANGE;
    if (end == begin) {
        report("Invalid location value: " + quote_for_message(field));
    } else if (range_error) {
        report("value is out of range: " + quote_for_message(field));
    } else {
        coord = value;
    }
}

// Walks the fields of one data line in order and converts field
// field_of[0] into coords[0] and field field_of[1] into coords[1]; every
// other field is passed over unconverted. Fields are cut as
// std::getline(stream, field, ',') cuts them.
void read_fields(const std::string& line, const long long field_of[2], std::vector<double>& coords) {
    const long long last_needed = std::max(field_of[0], field_of[1]);
    std::size_t start = 0;
    long long index = 0;
    while (start < line.size() && index <= last_needed) {
        std::size_t stop = line.find(',', start);
        if (stop == std::string::npos) stop = line.size();
        if (index == field_of[0] || index == field_of[1]) {
            const std::string field(line, start, stop - start);
            convert_into(field, coords[index == field_of[0] ? 0 : 1]);
        }
        start = stop + 1;
        ++index;
    }
}

// One point per data line of the file (every line after line 0).
std::vector<Point_np> read_every_line(const std::string& file_name, int record_count,
                                      const long long field_of[2]) {
    std::vector<Point_np> points;
    std::ifstream file(file_name);
    if (!file.is_open()) return points;
    report_record_count(record_count);

    std::vector<double> coords{0.0, 0.0};
    std::string line;
    long long line_number = 0;
    while (std::getline(file, line)) {
        if (line_number++ == 0) continue;  // header
        read_fields(line, field_of, coords);
        points.emplace_back(coords);
    }
    return points;
}

// One point per line whose number is in the sample, in file order. The
// sample is drawn with `engine`, or from a freshly seeded engine when null.
std::vector<Point_np> read_sampled_lines(DataSet& data, int line_count, std::mt19937* engine,
                                         const long long field_of[2]) {
    std::vector<Point_np> points;
    std::ifstream file(data.file_name);
    if (!file.is_open()) return points;
    report_record_count(data.record_count);

    std::vector<double> coords{0.0, 0.0};
    const std::vector<int> sample =
        engine ? data.gen_rand_points(line_count, *engine) : data.gen_rand_points(line_count);
    std::size_t next = 0;  // smallest sample entry not yet taken
    std::string line;
    long long line_number = 0;
    while (next < sample.size() && std::getline(file, line)) {
        if (line_number++ != sample[next]) continue;
        ++next;
        read_fields(line, field_of, coords);
        points.emplace_back(coords);
    }
    return points;
}

// Floyd's sampling: k distinct values uniform over 1 .. n (0 < k <= n), as a
// sorted list. A sparse sample keeps its members in a hash set, a dense one
// in a bitmap over 1 .. n.
std::vector<int> floyd_sample(int n, int k, std::mt19937& engine) {
    std::vector<int> picks;
    picks.reserve(static_cast<std::size_t>(k));
    if (k < n / 16) {
        std::unordered_set<int> chosen;
        chosen.reserve(static_cast<std::size_t>(k));
        for (int j = n - k + 1; j <= n; ++j) {
            const int t = std::uniform_int_distribution<int>(1, j)(engine);
            const int pick = chosen.count(t) != 0 ? j : t;
            chosen.insert(pick);
            picks.push_back(pick);
        }
        std::sort(picks.begin(), picks.end());
    } else {
        std::vector<bool> chosen(static_cast<std::size_t>(n) + 1, false);
        for (int j = n - k + 1; j <= n; ++j) {
            const int t = std::uniform_int_distribution<int>(1, j)(engine);
            chosen[static_cast<std::size_t>(chosen[static_cast<std::size_t>(t)] ? j : t)] = true;
        }
        for (int v = 1; v <= n; ++v)
            if (chosen[static_cast<std::size_t>(v)]) picks.push_back(v);
    }
    return picks;
}

// Seed from the system clock, announced by one warning line.
unsigned clock_seed_with_warning() {
    report("Warning: no random device available; seeding from the system clock");
    return clock_seed();
}

const long long kServerFields[2] = {0, 1};
const long long kRequestFields[2] = {2, 3};
const long long kServerFieldsReversed[2] = {1, 0};
const long long kRequestFieldsReversed[2] = {3, 2};

}  // namespace

DataSet::DataSet(const std::string& f, int r) : file_name(f), record_count(r) {
    std::ifstream file(file_name);
    if (!file.is_open()) report("Could not open the file: " + file_name);
    file.close();
}

std::vector<Point_np> DataSet::server_static() {
    return read_every_line(file_name, record_count, kServerFields);
}

std::vector<Point_np> DataSet::request_static() {
    return read_every_line(file_name, record_count, kRequestFields);
}

std::vector<int> DataSet::gen_rand_points() { return gen_rand_points(MAX_RECORDS); }

std::vector<int> DataSet::gen_rand_points(int line_count) {
    std::mt19937 engine(draw_device_seed());
    return gen_rand_points(line_count, engine);
}

std::vector<int> DataSet::gen_rand_points(int line_count, std::mt19937& engine) {
    if (record_count <= 0 || line_count <= 1) return {};
    const int candidates = line_count - 1;
    return floyd_sample(candidates, std::min(record_count, candidates), engine);
}

std::vector<Point_np> DataSet::server() { return server(MAX_RECORDS); }

std::vector<Point_np> DataSet::server(int line_count) {
    return read_sampled_lines(*this, line_count, nullptr, kServerFieldsReversed);
}

std::vector<Point_np> DataSet::server(int line_count, std::mt19937& engine) {
    return read_sampled_lines(*this, line_count, &engine, kServerFieldsReversed);
}

std::vector<Point_np> DataSet::request() { return request(MAX_RECORDS); }

std::vector<Point_np> DataSet::request(int line_count) {
    return read_sampled_lines(*this, line_count, nullptr, kRequestFieldsReversed);
}

std::vector<Point_np> DataSet::request(int line_count, std::mt19937& engine) {
    return read_sampled_lines(*this, line_count, &engine, kRequestFieldsReversed);
}

const char* const kInnerCarriageReturnReason =
    "carriage return inside a line: line ends written as a bare CR are not read; convert them to LF (or CRLF) "
    "line ends";

long long first_line_of_bare_cr_line_ends(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    char buffer[1 << 16];
    long long line_feeds = 0;
    long long bare_crs = 0;
    long long first_line = 0;  // line of the first bare CR
    bool after_cr = false;     // the byte before was a '\r'
    char last = '\n';
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        for (std::size_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (after_cr && c != '\n' && bare_crs++ == 0) first_line = line_feeds + 1;
            after_cr = c == '\r';
            if (c == '\n') ++line_feeds;
            last = c;
        }
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return -1;
    const long long lines = line_feeds + (last == '\n' ? 0 : 1);
    return bare_crs > 0 && bare_crs >= lines ? first_line : 0;
}

unsigned clock_seed() {
    static std::atomic<unsigned> calls{0};
    const auto ticks = static_cast<unsigned long long>(
        std::chrono::system_clock::now().time_since_epoch().count());
    return static_cast<unsigned>(ticks ^ (ticks >> 32)) ^ (++calls * 0x9E3779B9u);
}

unsigned draw_device_seed() { return draw_device_seed(std::string()); }

unsigned draw_device_seed(const std::string& device_token) {
    try {
        std::random_device device = device_token.empty() ? std::random_device() : std::random_device(device_token);
        return static_cast<unsigned>(device());
    } catch (const std::exception&) {
        return clock_seed_with_warning();
    }
}

double unit_interval_from_words(std::uint32_t g1, std::uint32_t g2) {
    const double u = (static_cast<double>(g1) + static_cast<double>(g2) * 4294967296.0) /
                     18446744073709551616.0;
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

std::vector<Point_np> generateRandomPoints(int num_points, double coord_min, double coord_max,
                                           int dim, std::mt19937& engine) {
    std::vector<Point_np> points;
    if (num_points <= 0) return points;
    points.reserve(static_cast<std::size_t>(num_points));
    const std::size_t d = dim > 0 ? static_cast<std::size_t>(dim) : 0;
    std::vector<double> coords(d);
    for (int i = 0; i < num_points; ++i) {
        for (std::size_t c = 0; c < d; ++c) {
            const auto g1 = static_cast<std::uint32_t>(engine());
            const auto g2 = static_cast<std::uint32_t>(engine());
            coords[c] = coord_min + (coord_max - coord_min) * unit_interval_from_words(g1, g2);
        }
        points.emplace_back(coords);
    }
    return points;
}
