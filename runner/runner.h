// Instance runners of the experiment: runInstance reads an instance's point
// file, matches its requests one at a time with OnlineDynamicMatching, and
// records cost and wall-clock times per request; runInstance_no_opt does the
// same over sampled lines of a location file and returns averages only.
// Each call owns everything it builds; the returned Result belongs to the caller.
#pragma once

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/dataset.h"
#include "runner/result.h"
#include "runner/variant.h"
#include "matching/online_dynamic_matching.h"

// Called after each request, outside the timed interval: the 0-based request
// index, the number of requests to process and the cost after the request.
using RequestProgress = std::function<void(int k, int total, double cost)>;

// Called after each request, after `progress` and outside the timed
// interval: the 0-based request index, the matcher, the requests run so far
// (request k last) and the cost recorded for request k. It may throw to stop
// the run; the exception propagates and no Result is returned.
using RequestCheck = std::function<void(int k, const OnlineDynamicMatching& matcher,
                                        const std::vector<Point_np>& requests, double cost)>;

// Path of an instance's point file: "PlotData/<n>/<instance + 1>_Point_0.001000_Real_Eu_<dim>dim.csv".
std::string point_file_path(int n, int instance, int dim);
// Path of an instance's result file: "PlotData/<n>/<instance + 1>_LX_<delta %.6f>_Real_Eu_<dim>dim.csv".
std::string result_file_path(int n, int instance, double delta, int dim);

// What happened during a run besides the recorded series: the 0-based
// indices of the requests whose insertion doubled omega (one entry per such
// request, however often it doubled), and the index of the first request
// served after the hand-over to the residual-graph matcher (-1: none).
// Omega: rebuild_omegas[i] is omega after the doublings of request
// rebuilds[i]; final_omega is omega after the last request (frozen from the
// hand-over on), 1.0 for a run without a rebuild; requests is the number of
// requests run. `variant` is the run's research variant (default: none).
struct RunEvents {
    std::vector<int> rebuilds;
    int handover = -1;
    std::vector<double> rebuild_omegas;
    double final_omega = 1.0;
    int requests = 0;
    int servers = 0;
    RunVariant variant;
};

// A promotion past the last level during a run, with the run's context:
// what() is the matcher's message, `path` the point file (empty when the
// points did not come from a file) and `request` the 1-based number of the
// request being inserted. Catching PromotionPastLastLevel catches it too.
class RunStopped : public PromotionPastLastLevel {
public:
    RunStopped(const PromotionPastLastLevel& cause, std::string path, int request);
    std::string path;
    int request = 0;
};

// A point file that no run is started on: what() is one line naming the file,
// the line and, where one is at fault, the field.
class PointFileRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request that the matcher could not match (it found no free server, or
// none at a finite distance); the matcher has written its own line about it.
// what() is "Request left unmatched: <x>,<y> (request <request> of <path>)"
// (" of <path>" only when `path` is not empty); `request` is 1-based.
class RequestUnmatched : public std::runtime_error {
public:
    RequestUnmatched(const Point_np& point, std::string path, int request);
    std::string path;
    int request = 0;
};

// Throws PointFileRefused when the line ends of the file at `path` are
// written as a bare '\r' (first_line_of_bare_cr_line_ends), which the
// readers would take as one long line. Files with "\r\n" line ends pass, and
// so does a stray '\r' the readers read correctly (inside the header, after
// a field); a file that cannot be read passes too (its readers report it).
void check_line_ends(const std::string& path);

// Throws PointFileRefused, naming the first offending line and field, when
// a coordinate of a server or of one of the first `count` requests is not
// within +-kCoordinateLimit (geometry/coordinate_limit.h): beyond it the
// distances overflow; an infinite or NaN coordinate is refused as well. Server k and request k are taken to come from line
// k + 2 of `path` (line 1 is the header), as both point-file readers give
// them; with an empty `path` the message names the point and its coordinate
// instead ("server 3: field coordinate 0 is ...").
void check_coordinate_limit(const std::string& path, const std::vector<Point_np>& servers,
                            const std::vector<Point_np>& requests, std::size_t count);

// Runs the requests of one point file, read as the driver reads it (DataSet's
// repairing reader). num_requests < 0 takes every request of the file; a file
// with fewer requests than asked is run on those it has, with one line on
// standard error naming the file and both counts (unless the file could not
// be opened at all: a missing file or a directory gives only the line "Could
// not open the file: <path>", and an empty Result). When `events` is given it
// receives the run's rebuilds and hand-over. A promotion past the last level
// propagates as RunStopped, a request left unmatched as RequestUnmatched, a
// file with bare '\r' line ends or a coordinate beyond the limit as
// PointFileRefused (checked before the first request); no Result is
// returned then. `check`, when given, runs after every request.
// `variant` scales the points after reading (the coordinate limit applies
// to the scaled points) and sets the hand-over count.
Result* run_point_file(const std::string& path, int num_requests, double coord_min, double coord_max,
                       int dim, double delta, const RequestProgress& progress, RunEvents* events = nullptr,
                       const RequestCheck& check = RequestCheck(), const RunVariant& variant = RunVariant());

// The same run over points already read: requests[0 .. count) with
// count = min(num_requests, requests.size()) (every request when
// num_requests < 0), all servers. No message of its own. Before the first
// request the coordinates are checked with check_coordinate_limit (servers
// and the requests to be run); a promotion past the last level propagates as
// RunStopped naming `path`, a request left unmatched as RequestUnmatched, a
// delta whose level bound is not defined (delta_is_supported) as
// std::invalid_argument. `check`, when given, runs after every request.
Result* run_points(std::vector<Point_np> servers, const std::vector<Point_np>& requests, int num_requests,
                   double coord_min, double coord_max, int dim, double delta, const RequestProgress& progress,
                   RunEvents* events = nullptr, const std::string& path = std::string(),
                   const RequestCheck& check = RequestCheck(), const RunVariant& variant = RunVariant());

// The driver's runner: the point file of (n, instance, dim), num_requests
// requests (none when negative), one progress line per request on standard
// output, each written in one piece. `engine` is not drawn from. The caller
// deletes the Result. When `events` is given it receives the run's rebuilds
// and hand-over (for write_events_file).
Result* runInstance(int n, int num_requests, int instance, double coord_min, double coord_max, int dim,
                    double delta, std::mt19937& engine, RunEvents* events = nullptr);

// The sampling runner: servers and requests from two independent samples of
// num_requests lines of `location_file`, drawn from lines 1 .. line_count - 1.
// Returns (total cost after the last request, (mean match_request time in ms,
// mean empty-interval time in ms)), averaged over the requests processed (0.0
// when there are none); fewer requests than asked gives one line on standard
// error naming the file and both counts. `engine` is not drawn from.
std::pair<double, std::pair<double, double>> runInstance_no_opt(
    int n, int num_requests, double coord_min, double coord_max, int dim, double delta,
    std::mt19937& engine, const std::string& location_file = "locations.csv",
    int line_count = MAX_RECORDS);

// Servers and requests of one sampled instance, as the sampling readers give
// them (coordinates reversed, ascending line order).
struct SampledInstance {
    std::vector<Point_np> servers;
    std::vector<Point_np> requests;
};

// Two independent samples of num_requests lines each out of lines
// 1 .. line_count - 1 of location_file, servers first. With `engine`, both
// samples are drawn from it in turn, so the same engine state gives the same
// points; with null, each sample comes from a fresh device seed, as in
// runInstance_no_opt. A file that cannot be opened gives empty lists (the
// DataSet reports it).
SampledInstance sample_location_file(const std::string& location_file, int num_requests, int line_count,
                                     std::mt19937* engine);

// What a run over a sampled instance measured.
struct SampledRun {
    double cost = 0.0;           // total cost after the last request
    double mean_match_ms = 0.0;  // mean wall-clock time of match_request
    double mean_gap_ms = 0.0;    // mean length of the empty interval measured after each request
    int requests = 0;            // requests processed: min(num_requests, requests in the instance)
};

// Runs the first min(num_requests, instance.requests.size()) requests of the
// instance as runInstance_no_opt does (same timed interval and empty
// interval), calling `progress` after each request outside the timed
// interval. Means are over the processed requests (0.0 when there are none).
// A promotion past the last level propagates as PromotionPastLastLevel, a
// request left unmatched as RequestUnmatched (without a path).
SampledRun run_sampled_instance(const SampledInstance& instance, int num_requests, double coord_min,
                                double coord_max, int dim, double delta, const RequestProgress& progress);
