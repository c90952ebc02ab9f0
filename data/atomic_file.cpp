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

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& content, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return fail(error, "Could not write the file: ", path, EISDIR);
    }
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error, "Could not open the file: ", path, errno);
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(error, "Could not write the file: ", path, err);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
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
