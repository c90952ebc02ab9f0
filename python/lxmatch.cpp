// lxmatch: the online matcher, the certified optimum and the greedy baseline
// on numpy arrays of planar points. Inputs are copied into Point_np lists
// (the same doubles a point file's exact text forms give), the C++ work runs
// with the GIL released, and results come back as new numpy arrays.
// A bad input is a ValueError naming the argument (TypeError for a delta
// that is not a number); nothing is kept between calls, so calls from
// several threads are independent. A long call on the main thread stops
// within about a second when a signal handler raises (Ctrl-C:
// KeyboardInterrupt); the abandoned C++ state is destroyed. online_match
// warns (warnings.warn) about coordinates too fine for the matcher's start
// scale and about a delta that leaves the matcher a single level.
#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/scale_check.h"
#include "eval/greedy.h"
#include "eval/optimum.h"
#include "geometry/cancel.h"
#include "geometry/coordinate_limit.h"
#include "matching/online_dynamic_matching.h"
#include "runner/variant.h"

namespace py = pybind11;

namespace {

// The coordinate bounds and dimension `lx run` gives the matcher; the bounds
// are stored by the matcher and read by nothing.
constexpr int kDim = 2;
constexpr double kCoordMin = 0.0;
constexpr double kCoordMax = 100.0;

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(a.shape(d));
    }
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

// The rows of `obj` as planar points. `obj` may be anything numpy turns into
// an array of integers or floating-point numbers; the array must have shape
// (m, 2) and hold finite values of magnitude at most kCoordinateLimit.
std::vector<Point_np> to_points(const py::object& obj, const char* name) {
    py::array raw;
    try {
        raw = py::module_::import("numpy").attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) throw;
        throw py::value_error(std::string(name) + " cannot be converted to an array: " + e.what());
    }
    const char kind = raw.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::value_error(std::string(name) + " must hold real numbers, got dtype " +
                              py::str(raw.dtype()).cast<std::string>());
    }
    if (raw.ndim() != 2 || raw.shape(1) != 2) {
        throw py::value_error(std::string(name) + " must have shape (m, 2), got shape " + shape_text(raw));
    }
    // The float64 copy (none when raw already is a C-ordered float64 array);
    // failing to allocate it is a MemoryError.
    using Float64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
    std::optional<Float64> converted;
    try {
        converted.emplace(raw);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) throw;
        throw py::value_error(std::string(name) + " cannot be converted to float64: " + e.what());
    }
    const Float64& a = *converted;
    const auto rows = static_cast<std::size_t>(a.shape(0));
    const double* data = a.data();
    std::vector<Point_np> points;
    points.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const double x = data[2 * i];
        const double y = data[2 * i + 1];
        if (!std::isfinite(x) || !std::isfinite(y)) {
            const int col = std::isfinite(x) ? 1 : 0;
            throw py::value_error(std::string(name) + "[" + std::to_string(i) + ", " + std::to_string(col) +
                                  "] is not finite: " + py::str(py::float_(col == 0 ? x : y)).cast<std::string>());
        }
        if (!within_coordinate_limit(x) || !within_coordinate_limit(y)) {
            const int col = within_coordinate_limit(x) ? 1 : 0;
            throw py::value_error(std::string(name) + "[" + std::to_string(i) + ", " + std::to_string(col) +
                                  "] is too large: " + py::str(py::float_(col == 0 ? x : y)).cast<std::string>() +
                                  " (the limit is " + kCoordinateLimitText + ", beyond it distances overflow)");
        }
        points.push_back(Point_np({x, y}));
    }
    return points;
}

// Servers and requests of one call; every request must find a server.
std::pair<std::vector<Point_np>, std::vector<Point_np>> to_instance(const py::object& servers,
                                                                    const py::object& requests) {
    std::vector<Point_np> s = to_points(servers, "servers");
    std::vector<Point_np> r = to_points(requests, "requests");
    if (r.size() > s.size()) {
        throw py::value_error("more requests than servers: " + std::to_string(r.size()) + " requests, " +
                              std::to_string(s.size()) + " servers");
    }
    return {std::move(s), std::move(r)};
}

// A positive finite delta for which the matcher's level count can be
// computed. Anything that is not a real number (numbers.Real: float, int,
// numpy's real scalars, Fraction) is a TypeError; a bad value a ValueError.
double to_delta(const py::object& obj) {
    if (!py::isinstance(obj, py::module_::import("numbers").attr("Real"))) {
        throw py::type_error("delta must be a real number, got " +
                             py::str(py::type::of(obj).attr("__name__")).cast<std::string>());
    }
    const double delta = py::float_(obj);
    if (!(delta > 0.0) || !std::isfinite(delta)) {
        throw py::value_error("delta must be a positive finite number, got " +
                              py::str(py::float_(delta)).cast<std::string>());
    }
    if (!delta_is_supported(delta)) {
        throw py::value_error(delta_support_problem(delta, py::str(py::float_(delta)).cast<std::string>()));
    }
    return delta;
}

// The module's warning classes (subclasses of UserWarning), made at import
// and kept for the life of the process.
PyObject* coordinate_scale_warning_class = nullptr;
PyObject* delta_range_warning_class = nullptr;

// Issues `message` as a warning of class `category`; a filter that turns it
// into an error raises here.
void warn(PyObject* category, const std::string& message) {
    if (PyErr_WarnEx(category, message.c_str(), 1) != 0) throw py::error_already_set();
}

// Warns with one of the warning lines `lx run` writes, without its
// "Warning: " prefix (Python names the category); nothing for an empty line.
void warn_line(PyObject* category, std::string line) {
    if (line.empty()) return;
    const std::string prefix = "Warning: ";
    if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
    warn(category, line);
}

// Warns, with the line `lx run` writes, when delta leaves the matcher at most
// two levels (from 1/9 on), where it no longer controls the accuracy as designed.
void warn_about_delta_range(double delta) {
    warn_line(delta_range_warning_class, delta_level_warning(delta, py::repr(py::float_(delta)).cast<std::string>()));
}

// Warns, with the line `lx run` writes, when the coordinates are too fine for
// the matcher's start scale (the online cost may then be many times the
// optimum).
void warn_about_scale(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests) {
    warn_line(coordinate_scale_warning_class, coordinate_scale_warning("online_match", servers, requests));
}

// Calls with fewer servers than these run on the calling thread and cannot
// be interrupted; the largest of them take about 20 ms (online_match,
// optimum: n = 256) and 12 ms (greedy: n = 4096), while handing a call to
// the worker thread and back costs about 0.08 ms.
constexpr std::size_t kInterruptibleFrom = 257;
constexpr std::size_t kGreedyInterruptibleFrom = 4097;

// How often a main thread waiting for the worker runs the pending signal
// handlers.
constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// Python runs signal handlers on the main thread only.
bool on_main_thread() {
    const auto main_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_ident;
}

// The thread that runs the main thread's interruptible calls: made on first
// use and kept for the life of the process (a thread per call would also
// make, and tear down, the OpenMP threads of every call; about 9 ms for the
// optimum's). Used by the main thread only, so by one call at a time.
class MainWorker {
public:
    // The worker of this process (a new one after fork), or nullptr when no
    // thread can be made.
    static MainWorker* get() {
        static const int registered = pthread_atfork(nullptr, nullptr, [] { instance_ = nullptr; });
        (void)registered;
        if (instance_ == nullptr) {
            try {
                instance_ = new MainWorker();  // never deleted: its thread runs until the process ends
            } catch (const std::system_error&) {
                return nullptr;
            }
        }
        return instance_;
    }

    // Whether a call is in progress (a signal handler that calls the module
    // while the main thread waits finds the worker busy).
    bool busy() const { return busy_; }

    // Starts job (which must not throw) on the worker.
    void start(std::function<void()> job) {
        busy_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = std::move(job);
        done_ = false;
        changed_.notify_all();
    }

    // Waits at most `timeout` for the job; true when it has ended.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return done_; });
    }

    // Waits for the job to end and makes the worker free again.
    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        job_ = nullptr;
        busy_ = false;
    }

private:
    MainWorker() : thread_([this] { loop(); }) { thread_.detach(); }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return job_ && !done_; });
            const std::function<void()> job = job_;
            lock.unlock();
            job();
            lock.lock();
            done_ = true;
            changed_.notify_all();
        }
    }

    static inline MainWorker* instance_ = nullptr;
    bool busy_ = false;  // read and written by the main thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

// Runs work() without the GIL and returns its result; its exceptions
// propagate as if it ran here. On the main thread, when `interruptible`,
// the work runs on the MainWorker under a CancelScope while this thread runs
// the pending signal handlers every kSignalPoll: when one raises (Ctrl-C:
// KeyboardInterrupt), the work is cancelled, waited for until it has
// unwound, and the handler's exception raised. A handler that returns lets
// the work go on.
template <typename Work>
auto without_gil(bool interruptible, Work work) -> decltype(work()) {
    using Result = decltype(work());
    MainWorker* worker = nullptr;
    if (interruptible && on_main_thread()) {
        worker = MainWorker::get();
        if (worker != nullptr && worker->busy()) worker = nullptr;  // called from a signal handler
    }
    if (worker == nullptr) {
        py::gil_scoped_release release;
        return work();
    }
    std::atomic<bool> cancel{false};
    std::optional<Result> result;
    std::exception_ptr error;
    worker->start([&] {
        CancelScope scope(cancel);
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
    });
    std::optional<py::error_already_set> raised;
    {
        py::gil_scoped_release release;
        while (!worker->wait_for(kSignalPoll)) {
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() != 0) {
                raised.emplace();  // takes the pending exception
                cancel.store(true, std::memory_order_relaxed);
                break;
            }
        }
        worker->finish();
    }
    if (raised) throw std::move(*raised);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

template <typename T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    T* out = a.mutable_data();
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return a;
}

std::vector<std::int64_t> widen(const std::vector<int>& v) { return {v.begin(), v.end()}; }

struct OnlineOutcome {
    std::vector<double> cost;
    std::vector<int> server_of;
    int handover = -1;
};

// Throws std::logic_error when the matcher's final state does not give every
// request exactly one server (a change of the matcher's bookkeeping that this
// reader does not know).
void require(bool ok, const char* what) {
    if (!ok) throw std::logic_error(std::string("lxmatch cannot read the matcher's final state: ") + what);
}

// The final server of every request, read from the matcher's public state.
// Requests before the hand-over are states[0]'s requests, in arrival order,
// each the matched_request of one server. The residual-graph matcher's
// servers are states[0]'s free servers in index order (states[0] is frozen
// from the hand-over on), and its requests are the later arrivals, in order.
std::vector<int> final_assignment(const OnlineDynamicMatching& m, const std::vector<Point_np>& servers,
                                  const std::vector<Point_np>& requests, int handover) {
    const std::size_t k = requests.size();
    std::vector<int> server_of(k, -1);
    if (k == 0) return server_of;
    const std::size_t before = handover < 0 ? k : static_cast<std::size_t>(handover);
    const AlgorithmState& committed = m.states.at(0);
    require(committed.servers.size() == servers.size(), "server count");
    require(committed.requests.size() == before, "level-based request count");
    std::vector<int> free_servers;
    for (std::size_t i = 0; i < committed.servers.size(); ++i) {
        const int r = committed.servers[i].matched_request;
        if (r == -1) {
            free_servers.push_back(static_cast<int>(i));
            continue;
        }
        require(r >= 0 && static_cast<std::size_t>(r) < before, "request index");
        require(server_of[static_cast<std::size_t>(r)] == -1, "request matched twice");
        require(committed.requests[static_cast<std::size_t>(r)].point.coords == requests[r].coords,
                "request order");
        server_of[static_cast<std::size_t>(r)] = static_cast<int>(i);
    }
    if (handover >= 0) {
        const OnlineMetricMatching& metric = m.metric_matcher;
        require(metric.server_points.size() == free_servers.size(), "handed-over server count");
        require(metric.request_points.size() == k - before, "residual request count");
        for (std::size_t j = 0; j < k - before; ++j) {
            const int s = metric.matched_server.at(j);
            require(s >= 0 && static_cast<std::size_t>(s) < free_servers.size(), "residual server index");
            require(metric.request_points[j].coords == requests[before + j].coords, "residual request order");
            server_of[before + j] = free_servers[static_cast<std::size_t>(s)];
        }
    }
    for (int s : server_of) require(s >= 0, "unmatched request");
    return server_of;
}

// The run of `lx run`: the same matcher, the same servers and requests in
// the same order, the cost read after every request.
OnlineOutcome run_online(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests,
                         double delta, int handover_free = 50) {
    OnlineDynamicMatching matcher(kDim, delta, kCoordMin, kCoordMax);
    for (const Point_np& s : servers) matcher.add_server(s);
    matcher.threshold = handover_free;
    OnlineOutcome out;
    out.cost.reserve(requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
        throw_if_cancelled();
        const bool switched_before = matcher.switched;
        matcher.match_request(requests[k]);
        if (matcher.switched && !switched_before) out.handover = static_cast<int>(k);
        out.cost.push_back(matcher.getTotalcost());
    }
    out.server_of = final_assignment(matcher, servers, requests, out.handover);
    return out;
}

// The hand-over setting: an integer count (at least 1), a float fraction of n in
// (0, 1], or a string as `lx run --handover-free` takes it ("1%").
HandoverFree to_handover_free(const py::object& obj) {
    std::string text;
    if (py::isinstance<py::bool_>(obj)) {
        throw py::type_error("handover_free must be an int, a float or a string, got bool");
    } else if (py::isinstance(obj, py::module_::import("numbers").attr("Integral"))) {
        text = py::str(py::int_(obj)).cast<std::string>();
        if (text.empty() || text[0] == '-' || text == "0")
            throw py::value_error("handover_free must be a count of at least 1, got " + text);
    } else if (py::isinstance(obj, py::module_::import("numbers").attr("Real"))) {
        const double f = py::float_(obj);
        if (!(f > 0.0) || f > 1.0)
            throw py::value_error("handover_free as a float must be a fraction of n in (0, 1], got " +
                                  py::str(py::float_(f)).cast<std::string>());
        HandoverFree h;
        h.fraction_of_n = true;
        h.fraction = f;
        h.text = py::repr(py::float_(f)).cast<std::string>();
        return h;
    } else if (py::isinstance<py::str>(obj)) {
        text = obj.cast<std::string>();
    } else {
        throw py::type_error("handover_free must be an int, a float or a string, got " +
                             py::str(py::type::of(obj).attr("__name__")).cast<std::string>());
    }
    HandoverFree h;
    std::string error;
    if (!parse_handover_free(text, h, &error)) throw py::value_error(error);
    return h;
}

py::tuple online_match(const py::object& servers_in, const py::object& requests_in, const py::object& delta_in,
                       const py::object& handover_free_in) {
    const double delta = to_delta(delta_in);
    const HandoverFree handover_free = to_handover_free(handover_free_in);
    const auto instance = to_instance(servers_in, requests_in);
    const std::vector<Point_np>& servers = instance.first;
    const std::vector<Point_np>& requests = instance.second;
    warn_about_delta_range(delta);
    warn_about_scale(servers, requests);
    const long long k = handover_free.resolve(static_cast<long long>(servers.size()));
    const int threshold = k > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(k);
    const OnlineOutcome out = without_gil(servers.size() >= kInterruptibleFrom, [&] {
        return run_online(servers, requests, delta, threshold);
    });
    return py::make_tuple(to_array(out.cost), to_array(widen(out.server_of)), out.handover);
}

py::tuple optimum(const py::object& servers_in, const py::object& requests_in, bool epsilon_scaling,
                  bool bounded_pricing, bool adaptive_seeds) {
    const auto instance = to_instance(servers_in, requests_in);
    const std::vector<Point_np>& servers = instance.first;
    const std::vector<Point_np>& requests = instance.second;
    OptimumOptions options;
    options.epsilon_scaling = epsilon_scaling;
    options.bounded_pricing = bounded_pricing;
    options.adaptive_seeds = adaptive_seeds;
    const Optimum opt = without_gil(servers.size() >= kInterruptibleFrom, [&] {
        return min_cost_matching(servers, requests, options);
    });
    return py::make_tuple(opt.cost, to_array(widen(opt.server_of)), opt.error_bound);
}

py::tuple greedy(const py::object& servers_in, const py::object& requests_in) {
    const auto instance = to_instance(servers_in, requests_in);
    const std::vector<Point_np>& servers = instance.first;
    const std::vector<Point_np>& requests = instance.second;
    const GreedyRun run = without_gil(servers.size() >= kGreedyInterruptibleFrom, [&] {
        return run_greedy(servers, requests);
    });
    return py::make_tuple(to_array(run.cost), to_array(widen(run.server_of)));
}

}  // namespace

PYBIND11_MODULE(lxmatch, m) {
    // Each docstring opens with its own Python-style signature.
    py::options options;
    options.disable_function_signatures();

    m.doc() = R"doc(Online minimum-cost bipartite matching in the plane.

servers and requests are arrays of shape (n, 2) and (k, 2): anything numpy
converts to float64 (lists, integer or float32 arrays, views) is accepted.
Request i arrives i-th. Every function needs k <= n and finite coordinates
of magnitude at most 1e150, and raises ValueError otherwise (MemoryError
when the float64 copy of the points cannot be made). The C++ work runs
without the GIL, so several threads can run instances at the same time; on
the main thread Ctrl-C stops a long call with KeyboardInterrupt.

  online_match  the level-based online matcher (the one `lx run` runs)
  greedy        each request takes the nearest free server
  optimum       the offline optimum, certified, with its error bound

online_match warns with CoordinateScaleWarning and DeltaRangeWarning (both
UserWarning) where `lx run` warns or its --help calls delta meaningless.
)doc";

    py::register_exception<PromotionPastLastLevel>(m, "PromotionPastLastLevel", PyExc_RuntimeError);
    m.attr("PromotionPastLastLevel").attr("__doc__") =
        "Raised by online_match when a request is promoted past the matcher's last level "
        "(the run cannot go on); the message names the request's point.";

    coordinate_scale_warning_class = PyErr_NewExceptionWithDoc(
        "lxmatch.CoordinateScaleWarning",
        "Warned by online_match when the coordinates are too fine for the matcher's start scale "
        "(n * 2 * the median nearest-server distance below the matcher's eps): nearly every level-0 "
        "scaled distance is then 1 and the online cost may be many times the optimum. The matcher was "
        "made for coordinates of the scale of [0, 100); scale the points up.",
        PyExc_UserWarning, nullptr);
    if (coordinate_scale_warning_class == nullptr) throw py::error_already_set();
    m.add_object("CoordinateScaleWarning", py::handle(coordinate_scale_warning_class));
    delta_range_warning_class = PyErr_NewExceptionWithDoc(
        "lxmatch.DeltaRangeWarning",
        "Warned by online_match for a delta from 1/9 on: the matcher then has at most two levels "
        "(L <= 0), and delta no longer sets its accuracy.",
        PyExc_UserWarning, nullptr);
    if (delta_range_warning_class == nullptr) throw py::error_already_set();
    m.add_object("DeltaRangeWarning", py::handle(delta_range_warning_class));

    m.def("online_match", &online_match, py::arg("servers"), py::arg("requests"), py::arg("delta") = 0.001,
          py::arg("handover_free") = 50,
          R"doc(online_match(servers, requests, delta=0.001, handover_free=50) -> (cost, server_of, handover)

Runs the level-based online matcher: the requests arrive in row order and
each is matched at once. The results equal those of `lx run` on a point
file holding the same doubles, bit for bit.

Parameters
  servers   array of shape (n, 2)
  requests  array of shape (k, 2), k <= n
  delta     accuracy parameter, positive and finite
  handover_free  free servers at which the matcher hands over to the
            residual-graph matcher: an int count (>= 1), a float fraction of
            n in (0, 1], or a string such as "1%". 50 is the experiment's
            own value; any other is a research variant.

Returns
  cost       float64 array of k entries: the total cost of the matching
             after each request
  server_of  int64 array of k entries: the server (row of servers) of each
             request in the final matching (earlier requests may have been
             re-routed by later ones)
  handover   index of the first request served after the hand-over to the
             residual-graph matcher (when handover_free servers are left
             free), or -1

Raises
  ValueError              bad shape or dtype, a non-finite or too large
                          coordinate, k > n, a delta that is not positive and
                          finite or too small for the matcher's levels
  TypeError               a delta that is not a real number
  PromotionPastLastLevel  the run cannot go on (e.g. coordinates of size 1e9)

Warns (warnings.warn, before the run)
  CoordinateScaleWarning  coordinates too fine for the matcher's start scale
                          (e.g. points in [0, 1e-6)): scale them up
  DeltaRangeWarning       delta from 1/9 on (at most two levels, L <= 0)
)doc");

    m.def("greedy", &greedy, py::arg("servers"), py::arg("requests"),
          R"doc(greedy(servers, requests) -> (cost, server_of)

The greedy online baseline: each request, in row order, takes the nearest
free server (ties to the lower index) and keeps it.

Returns
  cost       float64 array of k entries: the running sum of matched distances
  server_of  int64 array of k entries: the server of each request

Raises ValueError for a bad shape or dtype, a non-finite or too large
coordinate, or k > n.
)doc");

    m.def("optimum", &optimum, py::arg("servers"), py::arg("requests"), py::kw_only(),
          py::arg("epsilon_scaling") = false, py::arg("bounded_pricing") = false,
          py::arg("adaptive_seeds") = false,
          R"doc(optimum(servers, requests, *, epsilon_scaling=False, bounded_pricing=False, adaptive_seeds=False) -> (cost, server_of, error_bound)

The offline minimum-cost matching of all requests to distinct servers,
proven optimal by dual potentials checked over every server-request pair.

Keywords (all off by default; each only changes the work of the solve)
  epsilon_scaling  solve the candidate graph by an epsilon-scaling auction
                   from coarse duals, then make it exact by shortest-path
                   repairs: faster on large clustered point sets
  bounded_pricing  let the pricing keep only the pairs it adds and count
                   violated pairs from box bounds: less work per round,
                   most together with epsilon_scaling
  adaptive_seeds   start from the duals of a kd-tree hierarchy over all
                   points (cells that follow the points) instead of
                   uniform grids: faster on clustered point sets
  With any of them, the certified optimum is the same, but where several
  matchings are optimal another of them may come out, and the last digits
  of its floating cost sum may differ.

Returns
  cost         float: the sum of the matched distances
  server_of    int64 array of k entries: the server of each request
  error_bound  float: |cost - true optimum| <= error_bound (the costs are
               rounded to a fine grid for the exact solve)

Raises ValueError for a bad shape or dtype, a non-finite or too large
coordinate, or k > n.
)doc");
}
