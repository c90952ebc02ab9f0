#include "data/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::atomic<unsigned long> temp_counter{0};

// This machine's name as temporary names carry it: [A-Za-z0-9._] only (other
// bytes as '_'), at most 64 bytes, "host" when it has none.
const std::string& host_token() {
    static const std::string token = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::string("host");
        std::string t(name);
        if (t.size() > 64) t.resize(64);
        for (char& c : t)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '_';
        return t;
    }();
    return token;
}

// A fresh name beside `target` that no other write uses:
// "<target>.tmp-<host>-<pid>-<n>", the machine's name telling a process of
// this machine from one of another that shares the folder.
std::string temporary_name(const std::string& target) {
    return target + ".tmp-" + host_token() + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(temp_counter++);
}

// Whole text a decimal number that fits a pid_t.
bool parse_pid(const std::string& text, pid_t& pid) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    pid = static_cast<pid_t>(std::stol(text));
    return pid > 0;
}

// Removes the temporary files (and backup links) of `target` that writes of
// processes no longer running on this machine left behind (killed, or the
// machine lost power): names "<target name>.tmp-<host>-<pid>-<n>" with this
// machine's host token, or "<target name>.tmp-<pid>-<n>" as older writes
// named them, whose pid is not a running process. Files of live processes,
// of this process, and of other machines stay.
void remove_dead_temporaries(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // [<host>-]<pid>-<n>; the host token holds no '-'.
        const std::string rest = name.substr(prefix.size());
        const std::size_t last = rest.rfind('-');
        if (last == std::string::npos || last == 0 || last + 1 >= rest.size() ||
            rest.find_first_not_of("0123456789", last + 1) != std::string::npos)
            continue;
        const std::size_t before = rest.rfind('-', last - 1);
        const std::string host = before == std::string::npos ? std::string() : rest.substr(0, before);
        const std::size_t pid_at = before == std::string::npos ? 0 : before + 1;
        const std::string pid_text = rest.substr(pid_at, last - pid_at);
        pid_t pid = 0;
        if (!parse_pid(pid_text, pid) || pid == ::getpid()) continue;
        if (!host.empty() && host != host_token()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // running (or not ours to signal)
        dead.push_back(folder + name);
    }
    ::closedir(d);
    for (const std::string& path : dead) ::unlink(path.c_str());
}

std::string reason(const std::string& what, const std::string& path, int err, const std::string& more = {}) {
    return what + path + " (" + std::strerror(err) + more + ")";
}

// Writes all of content to fd at its current offset (or at `offset` when it
// is not negative); false with errno set on failure.
bool write_all(int fd, const std::string& content, off_t offset = -1) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = offset < 0 ? ::write(fd, data, left) : ::pwrite(fd, data, left, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        if (offset >= 0) offset += written;
    }
    return true;
}

// Reads the whole file behind fd from offset 0; false on failure.
bool read_all(int fd, std::string& out) {
    out.clear();
    char buffer[1 << 16];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
}

// fsync that accepts files which cannot be synced (pipes, some devices).
bool sync_file(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

// The file `path` finally names when every symbolic link on the way is
// followed: relative link texts are taken relative to the link's folder. The
// last name need not exist (a dangling link names the file it would create).
// False with errno set on a loop of links or an unreadable link.
bool follow_links(const std::string& path, std::string& target) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = current;
            return true;
        }
        std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t got = ::readlink(current.c_str(), &text[0], text.size());
            if (got < 0) return false;
            if (static_cast<std::size_t>(got) < text.size()) {
                text.resize(static_cast<std::size_t>(got));
                break;
            }
            text.resize(text.size() * 2);
        }
        if (text.empty()) {
            errno = ENOENT;
            return false;
        }
        if (text[0] == '/') {
            current = text;
        } else {
            const std::size_t slash = current.rfind('/');
            current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + text;
        }
    }
    errno = ELOOP;
    return false;
}

// One file of a write and how far it got.
struct Pending {
    enum class Kind { replace, device, in_place };
    const std::string* path = nullptr;     // as the caller named it (messages)
    const std::string* content = nullptr;
    std::string target;                    // the file actually written
    Kind kind = Kind::replace;
    bool existed = false;                  // target existed (regular file) before
    mode_t mode = 0;                       // its permission bits
    std::string temp;                      // replace: the complete temporary file, until renamed
    std::string backup;                    // replace: hard link to the earlier target, if kept
    bool renamed = false;
    int fd = -1;                           // in_place: the open target
    bool have_old = false;                 // in_place: old_content holds its earlier content
    std::string old_content;
    bool written = false;                  // in_place / device: content written
};

void close_fd(Pending& p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
}

// Opens an existing regular target for writing in place, keeps its earlier
// content when it can be read, and reserves the space of the new content.
bool prepare_in_place(Pending& p, std::string* error) {
    p.kind = Pending::Kind::in_place;
    p.fd = ::open(p.target.c_str(), O_RDWR | O_CLOEXEC);
    if (p.fd >= 0) {
        p.have_old = read_all(p.fd, p.old_content);
    } else if (errno == EACCES) {
        p.fd = ::open(p.target.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (p.fd < 0) {
        if (error) *error = reason("Could not open the file: ", *p.path, errno);
        return false;
    }
    if (!p.content->empty() &&
        ::fallocate(p.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(p.content->size())) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        if (error) *error = reason("Could not write the file: ", *p.path, errno);
        return false;
    }
    return true;
}

// Resolves the target and writes the complete temporary file (replace), or
// makes ready to write in place (device, in_place).
bool prepare(Pending& p, NoTemporary no_temporary, std::string* error) {
    const std::string& path = *p.path;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        if (error) *error = reason("Could not write the file: ", path, EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, FIFO or socket cannot be replaced by renaming (that would
        // put a regular file in place of /dev/null): it is written in place.
        p.kind = Pending::Kind::device;
        p.target = path;
        return true;
    }
    if (!follow_links(path, p.target)) {
        if (error) *error = reason("Could not open the file: ", path, errno);
        return false;
    }
    struct stat tst {};
    const bool target_exists = ::stat(p.target.c_str(), &tst) == 0;
    if (exists && (!target_exists || tst.st_dev != st.st_dev || tst.st_ino != st.st_ino)) {
        // A link the kernel resolves otherwise than its text reads (such as
        // /proc/self/fd/N): write through it, in place.
        p.kind = Pending::Kind::device;
        p.target = path;
        return true;
    }
    p.existed = exists;
    p.mode = exists ? (st.st_mode & 07777) : 0;
    if (exists && no_temporary == NoTemporary::keep_identity) {
        const int probe = ::open(p.target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            if (error) *error = reason("Could not open the file: ", path, errno);
            return false;
        }
        ::close(probe);
        if (tst.st_nlink > 1 || tst.st_uid != ::geteuid() || tst.st_gid != ::getegid()) return prepare_in_place(p, error);
    }

    remove_dead_temporaries(p.target);
    p.temp = temporary_name(p.target);
    const int fd = ::open(p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        p.temp.clear();
        if ((err == EACCES || err == EPERM) && exists && no_temporary != NoTemporary::fail)
            return prepare_in_place(p, error);
        if (error) *error = reason("Could not open the file: ", path, err);
        return false;
    }
    if (exists) (void)::fchmod(fd, p.mode);  // the replacement keeps the file's permissions
    int err = 0;
    if (!write_all(fd, *p.content) || !sync_file(fd)) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(p.temp.c_str());
        p.temp.clear();
        if (error) *error = reason("Could not write the file: ", path, err);
        return false;
    }
    return true;
}

// Writes a device or in-place target.
bool write_directly(Pending& p, std::string* error) {
    const std::string& path = *p.path;
    if (p.kind == Pending::Kind::device) {
        const int fd = ::open(p.target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            if (error) *error = reason("Could not open the file: ", path, errno);
            return false;
        }
        int err = 0;
        if (!write_all(fd, *p.content)) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            if (error) *error = reason("Could not write the file: ", path, err);
            return false;
        }
        p.written = true;
        return true;
    }
    p.written = true;  // from here on the earlier content may be gone
    if (write_all(p.fd, *p.content, 0) && ::ftruncate(p.fd, static_cast<off_t>(p.content->size())) == 0 &&
        sync_file(p.fd))
        return true;
    const int err = errno;
    bool restored = false;
    if (p.have_old) {
        restored = write_all(p.fd, p.old_content, 0) &&
                   ::ftruncate(p.fd, static_cast<off_t>(p.old_content.size())) == 0;
        if (restored) p.written = false;
    }
    if (error)
        *error = reason("Could not write the file: ", path, err,
                        restored ? "; written in place, its earlier content was put back"
                                 : "; written in place, it may be incomplete");
    return false;
}

// Puts every target back as it was before the write, as far as possible,
// and removes every temporary file and backup link.
void roll_back(std::vector<Pending>& files) {
    for (Pending& p : files) {
        if (!p.temp.empty()) ::unlink(p.temp.c_str());
        if (p.renamed) {
            if (!p.backup.empty()) {
                std::rename(p.backup.c_str(), p.target.c_str());
                p.backup.clear();
            } else if (!p.existed) {
                ::unlink(p.target.c_str());
            }
        }
        if (!p.backup.empty()) ::unlink(p.backup.c_str());
        if (p.kind == Pending::Kind::in_place && p.written && p.have_old && p.fd >= 0) {
            if (write_all(p.fd, p.old_content, 0)) (void)::ftruncate(p.fd, static_cast<off_t>(p.old_content.size()));
        }
        close_fd(p);
    }
}

bool write_pending(std::vector<Pending>& files, NoTemporary no_temporary, std::string* error,
                   std::size_t* failed_index) {
    const auto failed = [&](std::size_t i) {
        if (failed_index) *failed_index = i;
        roll_back(files);
        return false;
    };
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!prepare(files[i], no_temporary, error)) return failed(i);

    // Every content is now complete on disk or ready to be written; the
    // renames come first since they can be undone.
    const bool together = files.size() > 1;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending& p = files[i];
        if (p.kind != Pending::Kind::replace) continue;
        if (together && p.existed) {
            const std::string backup = temporary_name(p.target);
            if (::link(p.target.c_str(), backup.c_str()) == 0) p.backup = backup;
        }
        if (std::rename(p.temp.c_str(), p.target.c_str()) != 0) {
            if (error) *error = reason("Could not write the file: ", *p.path, errno);
            return failed(i);
        }
        p.temp.clear();
        p.renamed = true;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        Pending& p = files[i];
        if (p.kind != Pending::Kind::replace && !write_directly(p, error)) return failed(i);
    }
    for (Pending& p : files) {
        if (!p.backup.empty()) ::unlink(p.backup.c_str());
        int err = 0;
        if (p.fd >= 0 && ::close(p.fd) != 0) err = errno;
        p.fd = -1;
        if (err != 0) {
            // Everything was written and synced already; a failed close is
            // still reported.
            if (error) *error = reason("Could not write the file: ", *p.path, err);
            if (failed_index) *failed_index = static_cast<std::size_t>(&p - files.data());
            for (Pending& q : files) close_fd(q);
            return false;
        }
    }
    return true;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& content, std::string* error,
                           NoTemporary no_temporary) {
    std::vector<Pending> files(1);
    files[0].path = &path;
    files[0].content = &content;
    return write_pending(files, no_temporary, error, nullptr);
}

bool write_files_together(const std::vector<FileContent>& contents, std::string* error, std::size_t* failed_index,
                          NoTemporary no_temporary) {
    std::vector<Pending> files(contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        files[i].path = &contents[i].path;
        files[i].content = &contents[i].content;
    }
    return write_pending(files, no_temporary, error, failed_index);
}
