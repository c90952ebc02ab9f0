#include "data/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<unsigned long> temp_counter{0};

bool fail(std::string* error, const std::string& what, const std::string& path, int err) {
    if (error) *error = what + path + " (" + std::strerror(err) + ")";
    return false;
}

// Writes all of content to fd; false with errno set on failure.
bool write_all(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// A device, FIFO or socket cannot be replaced by renaming (that would put a
// regular file in place of /dev/null): it is written in place.
bool write_in_place(const std::string& path, const std::string& content, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(error, "Could not open the file: ", path, errno);
    if (!write_all(fd, content)) {
        const int err = errno;
        ::close(fd);
        return fail(error, "Could not write the file: ", path, err);
    }
    if (::close(fd) != 0) return fail(error, "Could not write the file: ", path, errno);
    return true;
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& content, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return fail(error, "Could not write the file: ", path, EISDIR);
    }
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return write_in_place(path, content, error);
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error, "Could not open the file: ", path, errno);
    if (!write_all(fd, content)) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(error, "Could not write the file: ", path, err);
    }
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(error, "Could not write the file: ", path, err);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(error, "Could not write the file: ", path, err);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(error, "Could not write the file: ", path, err);
    }
    return true;
}
