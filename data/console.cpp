#include "data/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include <unistd.h>

namespace {

// errno of the last failed write_line to standard output (0: none), so that
// the final report can name the reason of an earlier loss.
std::atomic<int> stdout_errno{0};

}  // namespace

bool write_text(std::FILE* stream, const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    if (!(written && flushed) && stream == stdout && errno != 0) stdout_errno = errno;
    return written && flushed;
}

bool write_line(std::FILE* stream, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    return write_text(stream, line);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

bool finish_stdout(const std::string& program) {
    errno = 0;
    std::cout.flush();  // with synced streams this flushes stdout as well
    int err = std::cout.fail() || std::ferror(stdout) ? errno : 0;
    const bool stream_ok = !std::cout.fail();
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed && err == 0) err = errno;
    const bool clean = !std::ferror(stdout);
    // Closing a duplicate reports what a close of standard output would
    // (delayed write errors of network file systems) and leaves the stream
    // usable for whatever runs after main.
    errno = 0;
    const int copy = ::dup(STDOUT_FILENO);
    const bool closed = copy < 0 ? errno == EBADF : ::close(copy) == 0;
    if (!closed && err == 0) err = errno;
    if (stream_ok && flushed && clean && closed) return true;
    if (err == 0) err = stdout_errno;
    const std::string reason = err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string();
    write_line(stderr, program + ": write error on standard output" + reason);
    return false;
}
