#include "runner/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "data/atomic_file.h"
#include "data/console.h"
#include "geometry/format.h"
#include "runner/runner.h"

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

namespace {

// The " (<reason>)" part of an atomic write's error "<what><path> (<reason>)".
std::string reason_of(const std::string& error, const std::string& path) {
    const std::size_t at = error.find(path);
    return at == std::string::npos ? " (" + error + ")" : error.substr(at + path.size());
}

}  // namespace

bool write_result_file(const std::string& path, const Result& r, int precision) {
    std::ostringstream out;
    write_result_csv(out, r, precision);
    std::string error;
    if (write_file_atomically(path, out.str(), &error)) return true;
    write_line(stderr, "Could not write the result file: " + path + reason_of(error, path));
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

std::string events_text(const RunEvents& events) {
    const auto omega_at = [&](std::size_t i) {
        return i < events.rebuild_omegas.size() ? format_double_exact(events.rebuild_omegas[i]) : std::string();
    };
    std::string text = "event,request,omega\n";
    const std::string label = events.variant.label(events.servers);
    if (!label.empty()) text += "variant: " + label + ",,\n";
    for (std::size_t i = 0; i < events.rebuilds.size(); ++i)
        text += "rebuild," + std::to_string(events.rebuilds[i] + 1) + "," + omega_at(i) + "\n";
    if (events.handover >= 0)
        text += "handover," + std::to_string(events.handover + 1) + "," + format_double_exact(events.final_omega) +
                "\n";
    text += "end," + std::to_string(events.requests) + "," + format_double_exact(events.final_omega) + "\n";
    return text;
}

bool write_events_file(const std::string& path, const RunEvents& events) {
    std::string error;
    if (write_file_atomically(path, events_text(events), &error)) return true;
    write_line(stderr, "Could not write the events file: " + error);
    return false;
}

bool write_result_and_events(const std::string& path, const Result& result, const RunEvents& events,
                             std::string* failed_path, int precision) {
    std::ostringstream out;
    write_result_csv(out, result, precision);
    std::string error;
    if (!write_file_atomically(path, out.str(), &error, NoTemporary::keep_identity)) {
        write_line(stderr, "Could not write the result file: " + path + reason_of(error, path));
        if (failed_path) *failed_path = path;
        return false;
    }
    const std::string events_path = events_file_path(path);
    if (write_file_atomically(events_path, events_text(events), &error, NoTemporary::keep_identity)) return true;
    // The new result must not stand beside the events of an earlier run.
    struct stat st {};
    const bool stale = ::lstat(events_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    const bool removed = stale && ::unlink(events_path.c_str()) == 0;
    write_line(stderr, "Could not write the events file: " + events_path + reason_of(error, events_path) +
                           "; the result was written without it" +
                           (removed  ? ", the earlier events file was removed"
                            : stale ? ", and the earlier events file could not be removed"
                                    : ""));
    if (failed_path) *failed_path = events_path;
    return false;
}
