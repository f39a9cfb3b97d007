#pragma once

// Runs programs as separate processes, as a user would, and captures what
// they print.

#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

struct run_options {
    std::string working_dir;                       // empty: the test's own
    rlim_t file_size_limit = RLIM_INFINITY;        // RLIMIT_FSIZE
    bool file_size_signal_ignored = true;          // SIGXFSZ with a limit: ignored, or its default
    std::vector<int> closed_descriptors = {};      // closed in the child, such as 1 for ">&-"
    std::string output_appends_to = {};            // standard output as ">> FILE" (in working_dir)
    bool errors_to_output = false;                 // standard error as "2>&1", after the above
    rlim_t open_files_limit = RLIM_INFINITY;       // RLIMIT_NOFILE
    rlim_t address_space_limit = RLIM_INFINITY;    // RLIMIT_AS
    int file_mode_mask = -1;                       // the umask, when not -1
    bool as_nobody = false;                        // run as user and group 65534 when started as root
};

struct run_result {
    int exit_status = -1; // -1 when ended by a signal
    int signal = 0;       // the signal that ended it, if any
    std::string out;
    std::string err;

    // Standard output as lines, without line ends (CR LF or LF).
    std::vector<std::string> lines() const;
    std::string last_line() const;
};

// The command that starts a program: the words of the environment variable
// when it is set (for instance an emulator and the binary), else the built one.
std::vector<std::string> program_command(const char* variable, const std::string& built);
// The command runs a Windows build (its program ends in ".exe").
bool command_is_windows(const std::vector<std::string>& words);

// Any program, started with standard input empty and both outputs captured.
// A process still running when the object goes is killed.
class child_process {
public:
    child_process(std::vector<std::string> argv, const run_options& options = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // The next line of standard output, without its line end; empty once the
    // output has ended. What it reads stays part of wait()'s result.
    std::string read_line();
    void send_signal(int signal_number);
    pid_t pid() const { return pid_; }
    // Stops reading standard output, as a pipeline's reader that quits would.
    void close_output();
    run_result wait();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_so_far_;
    size_t lines_taken_ = 0;
};

run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});
// The same, with the program apart from its arguments.
run_result run(const std::string& program, const std::vector<std::string>& arguments);
run_result run(std::vector<std::string> command, const std::vector<std::string>& arguments);
