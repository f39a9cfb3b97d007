/*
 * Starts programs with fork and execvp, with standard input from /dev/null and both outputs on
 * pipes, and collects what they print and how they ended. A child_process owns the pid and the
 * pipes' read ends. read_line pulls standard output into out_so_far_ a line at a time. wait()
 * drains what is left of both pipes, reaps the child and returns a run_result whose out begins
 * with everything read_line already took. run_program and the run overloads build a child_process
 * and wait on it at once.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> run_result::lines() const
{
    // getline drops each '\n', and a last piece with no line end still becomes a line; empty
    // output gives no lines at all.
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        result.push_back(line);
    }
    return result;
}

std::string run_result::last_line() const
{
    std::vector<std::string> all = lines();
    return all.empty() ? std::string() : all.back();
}

std::vector<std::string> program_command(const char* variable, const std::string& built)
{
    // Words are split on whitespace only, with no quoting: "wine build/quillmar.exe" gives
    // {"wine", "build/quillmar.exe"}, so a path holding a space cannot be configured.
    if (const char* configured = std::getenv(variable); configured != nullptr && *configured != '\0') {
        std::vector<std::string> words;
        std::istringstream in(configured);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
        return words;
    }
    return {built};
}

bool command_is_windows(const std::vector<std::string>& words)
{
    if (words.empty()) {
        return false;
    }
    // The last word is checked, so an emulator named first, such as wine, does not hide the
    // Windows program after it.
    const std::string& program = words.back();
    return program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

child_process::child_process(std::vector<std::string> words, const run_options& options)
{
    // The pointers point into words, the by-value parameter, which lives until the constructor
    // returns, and so past execvp in the child.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the program; the dup2 copies onto 1 and 2 do
    // not carry the flag and so stay open across exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make pipes");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
            // Status 127, as a shell gives for a command it cannot run, stands for every failure
            // before exec.
            _exit(127);
        }
        // Ignored signals stay ignored across exec, so each is reset to its default whatever the
        // test process has set.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ}) {
            signal(signal_number, SIG_DFL);
        }
        // A program ended by SIGQUIT leaves no core file in the test's folder.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (options.file_size_limit != RLIM_INFINITY) {
            struct rlimit limit = {options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            if (options.file_size_signal_ignored) {
                signal(SIGXFSZ, SIG_IGN);
            }
        }
        // This redirection comes before errors_to_output, so "2>&1" then sends standard error to
        // the file as well.
        if (!options.output_appends_to.empty()) {
            int out = open(options.output_appends_to.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
                _exit(127);
            }
            close(out);
        }
        if (options.errors_to_output && dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
            _exit(127);
        }
        // These limits are set after the child has opened its files, so a low RLIMIT_NOFILE cannot
        // refuse the redirection above.
        for (auto [resource, value] : {std::pair{RLIMIT_NOFILE, options.open_files_limit},
                                       std::pair{RLIMIT_AS, options.address_space_limit}}) {
            if (value != RLIM_INFINITY) {
                struct rlimit limit = {value, value};
                setrlimit(resource, &limit);
            }
        }
        if (options.file_mode_mask >= 0) {
            umask(static_cast<mode_t>(options.file_mode_mask));
        }
        // Root may write any file; the checks of permissions need someone else.
        if (options.as_nobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                                                     setuid(65534) != 0)) {
            _exit(127);
        }
        // Closed last, so a descriptor such as 1 stays closed after every dup2 above.
        for (int fd : options.closed_descriptors) {
            close(fd);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // Without closing the write ends here, reads would never see end of file after the child
    // exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

child_process::~child_process()
{
    // A pid of -1 means wait() has already reaped the child, so nothing is killed twice.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

std::string child_process::read_line()
{
    for (;;) {
        // lines_taken_ marks where the next line starts in out_so_far_; nothing is removed, so
        // wait() can return the whole output.
        size_t end = out_so_far_.find('\n', lines_taken_);
        if (end != std::string::npos) {
            std::string line = out_so_far_.substr(lines_taken_, end - lines_taken_);
            lines_taken_ = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        char buffer[4096];
        ssize_t got = read(out_fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // At end of file, or on a read error (such as after close_output), whatever follows the
        // last line end is returned, and each later call returns an empty string.
        if (got <= 0) {
            std::string rest = out_so_far_.substr(lines_taken_);
            lines_taken_ = out_so_far_.size();
            return rest;
        }
        out_so_far_.append(buffer, static_cast<size_t>(got));
    }
}

void child_process::close_output()
{
    // The child's later writes to standard output then fail with EPIPE or SIGPIPE, and wait()
    // drains standard error only.
    close(out_fd_);
    out_fd_ = -1;
}

void child_process::send_signal(int signal_number)
{
    kill(pid_, signal_number);
}

run_result child_process::wait()
{
    run_result result;
    result.out = out_so_far_;
    // Drain both pipes together, so neither can fill up and stall the child.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // With standard output already closed, poll skips its negative descriptor, so only one stream
    // is counted.
    int open_count = out_fd_ < 0 ? 1 : 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // When the child was ended by a signal, exit_status keeps its -1.
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options)
{
    child_process process(argv, options);
    return process.wait();
}

run_result run(const std::string& program, const std::vector<std::string>& arguments)
{
    return run(std::vector<std::string>{program}, arguments);
}

run_result run(std::vector<std::string> argv, const std::vector<std::string>& arguments)
{
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv);
}

