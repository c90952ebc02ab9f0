#include "sweep/slurm.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include <sys/stat.h>

#include "data/atomic_file.h"
#include "sweep/detail.h"
#include <filesystem>

#include "geometry/format.h"
#include "sweep/process.h"
#include "sweep/store.h"

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
    return s;
}

// The job id that `sbatch --parsable` printed ("123" or "123;cluster").
std::string job_id(const std::string& output) {
    std::string id;
    for (char c : output) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        id += c;
    }
    return id;
}

int sbatch(std::vector<std::string> args, const std::string& what, std::string& id, std::ostream& err) {
    const ProgramRun run = run_program(args, true);
    if (run.status != 0) {
        err << "sweep slurm: sbatch failed for the " << what
                  << (run.status == -1 ? " (sbatch not found on PATH)" : " (exit status " + std::to_string(run.status) + ")")
                  << "\n";
        return 1;
    }
    id = job_id(run.output);
    if (id.empty()) {
        err << "sweep slurm: sbatch printed no job id for the " << what << ": " << run.output << "\n";
        return 1;
    }
    return 0;
}


}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> array_index_lists(const std::vector<std::uint64_t>& indices,
                                                               std::size_t limit) {
    std::vector<std::pair<std::string, std::uint64_t>> lists;
    std::string list;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < indices.size();) {
        std::size_t j = i;
        while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) ++j;
        const std::string item = j == i ? std::to_string(indices[i])
                                        : std::to_string(indices[i]) + "-" + std::to_string(indices[j]);
        if (!list.empty() && list.size() + 1 + item.size() > limit) {
            lists.emplace_back(list, count);
            list.clear();
            count = 0;
        }
        list += (list.empty() ? "" : ",") + item;
        count += j - i + 1;
        i = j + 1;
    }
    if (!list.empty()) lists.emplace_back(list, count);
    return lists;
}

namespace {

// Which file a path names now: a file replaced since (renamed over, as
// every write of a sweep file is) or rewritten is another one.
struct FileId {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;

    static FileId of(const std::string& path) {
        struct stat st {};
        FileId id;
        if (::lstat(path.c_str(), &st) != 0) return id;
        id.there = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        return id;
    }
    bool operator==(const FileId& o) const {
        return there && o.there && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};

// What submit_sweep changes in the folder, so that a failed submission can
// take back what it wrote, and only that: the plan files' previous text (or
// their absence), the copies and folders it made, and which files it wrote.
struct FolderBefore {
    struct Entry {
        std::string path;
        bool existed = false;
        std::string text;
        FileId written;  // the file this submission left there
    };
    bool dir_existed = true, lock_existed = true;
    std::vector<Entry> files;
    std::vector<std::string> made;  // folders that did not exist, outer ones first

    void remember(const SweepPlan& plan) {
        std::error_code ec;
        dir_existed = fs::exists(fs::symlink_status(plan.dir, ec));
        lock_existed = fs::exists(fs::symlink_status(fs::path(plan.dir) / "sweep.lock", ec));
        for (const std::string& path : {plan_record_path(plan.dir, true), (fs::path(plan.dir) / "tasks.csv").string(),
                                        (fs::path(plan.dir) / "tasks.check").string()}) {
            Entry e;
            e.path = path;
            e.existed = sweep_detail::read_regular_file(path, e.text, nullptr);
            if (e.existed || !fs::exists(fs::symlink_status(path, ec))) files.push_back(e);
        }
        std::vector<std::string> subs = {"points", "results", "inputs", "slurm"};
        for (std::size_t i = 0; i < plan.files.size(); ++i) {
            SweepTask t;
            t.file = static_cast<int>(i);
            const std::string copy = point_file(plan, t);
            subs.push_back(fs::path(copy).parent_path().string());
            const std::string path = in_dir(plan, copy).string();
            if (!fs::exists(fs::symlink_status(path, ec))) files.push_back({path, false, "", FileId()});
        }
        for (const std::string& sub : subs) {
            const std::string path = (fs::path(plan.dir) / sub).string();
            if (!fs::exists(fs::symlink_status(path, ec)) && std::find(made.begin(), made.end(), path) == made.end()) {
                made.push_back(path);
            }
        }
    }

    // After the plan was written: which files are this submission's.
    void written() {
        for (Entry& e : files) e.written = FileId::of(e.path);
    }

    // Under the folder's exclusive lock (nothing is touched when another
    // command holds the folder): every file that is still the one this
    // submission wrote gets its earlier text back (or is removed), then the
    // folders it made are removed when empty, and a folder it created goes
    // when nothing but its lock file is left.
    void restore(const SweepPlan& plan, std::ostream& err) const {
        std::error_code ec;
        if (!fs::is_directory(plan.dir, ec)) return;
        SweepFolderLock lock;
        std::string error, warning;
        if (!lock.acquire(plan.dir, true, &error, &warning)) {
            err << "sweep slurm: the folder is left as it is: " << error << "\n";
            return;
        }
        for (const Entry& e : files) {
            if (!(FileId::of(e.path) == e.written)) continue;  // written again by another command since
            if (e.existed) {
                write_file_atomically(e.path, e.text, nullptr);
            } else {
                fs::remove(e.path, ec);
            }
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ec);  // only when empty
        if (dir_existed) {
            if (!lock_existed) fs::remove(fs::path(plan.dir) / "sweep.lock", ec);
            return;
        }
        bool only_lock = true;
        for (const auto& entry : fs::directory_iterator(plan.dir, ec)) {
            if (entry.path().filename() != "sweep.lock") only_lock = false;
        }
        if (!ec && only_lock) {
            fs::remove(fs::path(plan.dir) / "sweep.lock", ec);
            fs::remove(plan.dir, ec);
        }
    }
};

}  // namespace

int submit_sweep(const SweepPlan& plan, const SlurmSubmission& how, std::ostream& out, std::ostream& err) {
    const std::vector<std::string>& extra = how.sbatch_args;
    // sbatch reads --output as a pattern: "%%" is a literal '%', and a
    // backslash anywhere turns every replacement off (the array's logs would
    // then all have one name).
    if (plan.dir.find('\\') != std::string::npos) {
        err << "sweep slurm: the folder " << quote_for_message(plan.dir, 4096)
            << " holds a backslash, which sbatch's --output cannot carry; use another folder\n";
        return 2;
    }
    // Only the tasks that are not complete are submitted.
    std::vector<std::uint64_t> open;
    const std::uint64_t tasks = plan_task_count(plan);
    for (std::uint64_t i = 0; i < tasks; ++i) {
        if (!task_complete(plan, plan_task(plan, i))) open.push_back(i);
    }
    if (open.empty()) {
        out << "nothing to submit: all " << tasks << " tasks of " << quote_for_message(plan.dir, 4096)
            << " are complete (lx sweep report " << quote_for_message(plan.dir, 4096) << " shows them)\n";
        return out.fail() ? 1 : 0;
    }
    std::string log_pattern;
    for (char c : (fs::path(plan.dir) / "slurm").string()) log_pattern += c == '%' ? std::string("%%") : std::string(1, c);
    FolderBefore before;
    before.remember(plan);
    std::string hash, error, plan_path;
    {
        // Held while the plan is written, released before submitting: an
        // element may start at once and takes the lock shared. The jobs carry
        // the hash of this plan, so one written later is never run.
        SweepFolderLock lock;
        if (!lock_folder(plan.dir, true, true, "sweep slurm", lock, err)) return 1;
        plan_path = plan_record_path(plan.dir, true);
        const bool wrote = write_plan(plan, "sweep slurm", err) && plan_file_hash(plan_path, hash, &error);
        before.written();
        if (!wrote) {
            if (!error.empty()) err << "sweep slurm: " << error << "\n";
            hash.clear();
        }
    }
    if (hash.empty()) {
        before.restore(plan, err);
        return 1;
    }
    const std::string logs = (fs::path(plan.dir) / "slurm").string();
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (ec) {
        err << "sweep slurm: cannot create the folder " << quote_for_message(logs, 4096) << ": " << ec.message() << "\n";
        before.restore(plan, err);
        return 1;
    }
    const std::string& lx = how.lx;

    // sbatch takes long index lists, but a few thousand bytes per array keep
    // clear of the limits of its command line and of the controller.
    const auto lists = array_index_lists(open, kMaxArrayIndexList);
    std::vector<std::string> array_ids;
    for (const auto& item : lists) {
        const std::string& list = item.first;
        std::vector<std::string> array = {"sbatch", "--parsable", "--job-name=lx-sweep", "--array=" + list,
                                          "--output=" + log_pattern + "/task-%A_%a.out"};
        array.insert(array.end(), extra.begin(), extra.end());
        array.insert(array.end(), {how.script_dir + "/sweep.sbatch", lx, plan_path, hash});
        std::string array_id;
        if (sbatch(array, "task array", array_id, err) != 0) {
            if (array_ids.empty()) {
                before.restore(plan, err);
            } else {
                err << "sweep slurm: the task arrays " << join(array_ids, ", ") << " stay submitted\n";
            }
            return 1;
        }
        array_ids.push_back(array_id);
    }

    std::vector<std::string> report = {"sbatch", "--parsable", "--job-name=lx-sweep-report",
                                       "--dependency=afterok:" + join(array_ids, ":"),
                                       "--output=" + log_pattern + "/report-%j.out"};
    report.insert(report.end(), extra.begin(), extra.end());
    report.insert(report.end(), {how.script_dir + "/sweep_report.sbatch", lx, plan.dir, hash});
    std::string report_id;
    if (sbatch(report, "report job", report_id, err) != 0) {
        err << "sweep slurm: the task array" << (array_ids.size() > 1 ? "s " : " ") << join(array_ids, ", ")
            << " stay" << (array_ids.size() > 1 ? "" : "s") << " submitted\n";
        return 1;
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        out << "array job " << array_ids[i] << ": " << lists[i].second << " tasks";
        if (i == 0 && open.size() < tasks) out << " (" << tasks - open.size() << " of " << tasks << " already complete)";
        out << "\n";
    }
    out << "report job " << report_id << ": after array job" << (array_ids.size() > 1 ? "s " : " ")
        << join(array_ids, ", ") << "\n";
    return out.fail() ? 1 : 0;
}
