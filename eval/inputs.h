// Strict readers of a point file (servers, requests) and of an online run's result file.
// Nothing is guessed: a malformed line throws InputError, one line naming file, line and field.
// Cost: one pass over the file; the caller owns the returned vectors.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/point.h"

struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Servers and requests of a point file: line 1 is a header, every further
// line is "sx,sy,rx,ry"; request k (0-based) is the k-th arriving request.
struct PointFile {
    std::vector<Point_np> servers;
    std::vector<Point_np> requests;
};

// The one reader of point files for every tool but the driver (lx run, lx
// optimum, lx greedy, lx compare, sweep planning and every part of a sweep
// task), so that all of them read the same points from one file. Throws
// InputError, naming file, line and field, when the file cannot be read, has
// no header line, has a line with a carriage return inside it (line ends
// written as a bare CR), or a data line that is not exactly four finite
// numbers (a blank line included; subnormal values such as 1e-320 are
// numbers, values that underflow to zero such as 1e-400 are not). A "\r\n"
// line end is read as "\n".
PointFile read_point_file(const std::string& path);
// The same reading of a file's whole content `text`, naming `path` in messages.
PointFile parse_point_text(const std::string& text, const std::string& path);
// The same checks as read_point_file, keeping no point (for files too large
// to hold, such as a location file that is only sampled); returns the number
// of data lines.
long long check_point_file(const std::string& path);

// The columns of a result file the comparison uses; entry k belongs to
// request k + 1.
struct OnlineRun {
    std::vector<double> cost;      // total cost after the request
    std::vector<double> run_time;  // milliseconds spent on the request
};

// Throws InputError unless the header names the columns n, cost and run_time,
// every row has as many fields as the header, n counts 1, 2, 3, ... and cost
// and run_time are finite numbers.
OnlineRun read_result_file(const std::string& path);

// The number a whole field spells (surrounding blanks allowed), or false.
bool parse_finite_double(const std::string& field, double& value);
