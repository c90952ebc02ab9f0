/*
 * Starts a program found through PATH with the caller's environment, optionally collects its
 * standard output through a pipe, and waits for it to end. No shell is involved, so arguments need
 * no quoting.
 */
#include "sweep/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

ProgramRun run_program(const std::vector<std::string>& args, bool capture) {
    ProgramRun run;
    if (args.empty()) return run;
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (pipe(fds) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return run;
        }
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the read loop would never see end of file.
    if (capture) close(fds[1]);
    if (rc != 0) {
        if (capture) close(fds[0]);
        return run;
    }
    if (capture) {
        char buf[4096];
        for (;;) {
            // Draining comes before waitpid: a child blocked on a full pipe would never exit.
            const ssize_t got = read(fds[0], buf, sizeof buf);
            if (got > 0) {
                run.output.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        close(fds[0]);
    }
    int status = 0;
    pid_t w = -1;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid || !WIFEXITED(status)) {
        // Also covers a child ended by a signal, which has no exit code.
        run.status = -2;
    } else {
        run.status = WEXITSTATUS(status);
    }
    return run;
}
