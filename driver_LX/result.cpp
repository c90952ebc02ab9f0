#include "driver_LX/result.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "data/atomic_file.h"
#include "data/console.h"
#include "driver_LX/runner.h"

const char* const RESULT_HEADER =
    "n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,"
    "time_update_matching";

void write_result_csv(std::ostream& out, const Result& r, int precision) {
    const std::size_t rows = std::min(
        {r.servers.size(), r.cost.size(), r.run_time.size(), r.time_computing_distances.size(),
         r.time_find_admissible.size(), r.time_dual_updates.size(), r.time_update_matching.size()});
    const std::streamsize old_precision = out.precision(precision);
    out << RESULT_HEADER << '\n';
    for (std::size_t k = 0; k < rows; ++k) {
        out << (k + 1) << ',' << r.cost[k] << ',' << r.run_time[k] << ','
            << r.time_computing_distances[k] << ',' << r.time_find_admissible[k] << ','
            << r.time_dual_updates[k] << ',' << r.time_update_matching[k] << '\n';
    }
    out.precision(old_precision);
}

bool write_result_file(const std::string& path, const Result& r, int precision) {
    std::ostringstream out;
    write_result_csv(out, r, precision);
    std::string error;
    if (write_file_atomically(path, out.str(), &error)) return true;
    // error is "<what><path> (<reason>)"; keep the reason.
    const std::size_t at = error.find(path);
    const std::string reason = at == std::string::npos ? " (" + error + ")" : error.substr(at + path.size());
    write_line(stderr, "Could not write the result file: " + path + reason);
    return false;
}

bool write_result_to(const std::string& path, const Result& r, int precision) {
    if (!path.empty()) return write_result_file(path, r, precision);
    std::ostringstream out;
    write_result_csv(out, r, precision);
    return write_text(stdout, out.str());
}

std::string events_file_path(const std::string& result_path) {
    const std::string csv = ".csv";
    if (result_path.size() > csv.size() &&
        result_path.compare(result_path.size() - csv.size(), csv.size(), csv) == 0)
        return result_path.substr(0, result_path.size() - csv.size()) + ".events";
    return result_path + ".events";
}

bool write_events_file(const std::string& path, const RunEvents& events) {
    std::string text = "event,request\n";
    for (int k : events.rebuilds) text += "rebuild," + std::to_string(k + 1) + "\n";
    if (events.handover >= 0) text += "handover," + std::to_string(events.handover + 1) + "\n";
    std::string error;
    if (write_file_atomically(path, text, &error)) return true;
    write_line(stderr, "Could not write the events file: " + error);
    return false;
}
