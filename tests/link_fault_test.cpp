// Runs that go wrong on the way: full disks, special files, documents that
// change under the linker, sizes beyond the archive's 32-bit fields, the
// target inside its own scan folder, interruptions. The tests make these with
// POSIX mechanisms; a Windows build under Wine meets them through Wine's
// files and must end its runs the same way.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "support/link_fixture.h"

namespace {

const std::string BEFORE = "program bytes that must stay untouched";

// Whether strace can trace the Linux build here: it injects the faults that
// the kernel cannot be made to give (the presets link the linker statically,
// so a preloaded library would change nothing).
bool strace_can_inject()
{
#if defined(__SANITIZE_ADDRESS__)
    return false; // the leak checker cannot run under strace
#else
    return linker_is_native() && std::system("strace -o /dev/null true 2>/dev/null") == 0;
#endif
}

// The command, run where /dev/null cannot be opened (a socket bound over it,
// in a mount namespace of its own), as in a bare chroot; empty when this
// machine cannot make one.
std::vector<std::string> without_null_device(const temp_dir& dir, std::vector<std::string> command)
{
    if (!linker_is_native() || std::system("unshare --mount true 2>/dev/null") != 0) {
        return {};
    }
    const std::string socket_path = dir / "null.sock";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        return {};
    }
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (!bound) {
        return {};
    }
    command.insert(command.begin(), {"unshare", "--mount", "sh", "-c",
                                     "mount --bind \"$0\" /dev/null 2>/dev/null && exec \"$@\"", socket_path});
    return command;
}

int64_t modification_time_of(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
}

void set_modification_time(const std::string& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class link_fault : public link_fixture {
protected:
    void SetUp() override
    {
        make_tree(dir.path(), {{"site/index.html", "<h1>home</h1>"}});
        write_file(dir / "app.bin", BEFORE);
    }

    void make_sparse(const std::string& relative, off_t size)
    {
        write_file(dir / relative, "");
        ASSERT_EQ(truncate((dir / relative).c_str(), size), 0);
    }
};

TEST_F(link_fault, write_failures_are_reported_not_ignored)
{
    run_result full = link({"site", "/dev/full"});
    EXPECT_EQ(full.exit_status, 1);
    EXPECT_EQ(full.last_line(), "cannot write target file.");

    // The limit lets the headers through and stops the copy part way.
    write_file(dir / "site/big.html", pattern(200000));
    run_options limited;
    limited.file_size_limit = BEFORE.size() + 100000;
    run_result cut = link({"site", "app.bin"}, limited);
    EXPECT_EQ(cut.exit_status, 1);
    EXPECT_EQ(cut.last_line(), "cannot write target file.");
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);

    // As a shell's "ulimit -f" leaves it, the limit's signal would end the
    // process where it stands, half an archive written.
    if (!linker_is_windows()) {
        limited.file_size_signal_ignored = false;
        run_result signalled = link({"site", "app.bin"}, limited);
        EXPECT_EQ(signalled.exit_status, 1);
        EXPECT_EQ(signalled.last_line(), "cannot write target file.");
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
    }
}

TEST_F(link_fault, special_files_end_the_run)
{
    ASSERT_EQ(mkfifo((dir / "site/pipe").c_str(), 0600), 0);
    run_result fifo = link({"site", "app.bin"});
    EXPECT_EQ(fifo.exit_status, 1);
    EXPECT_EQ(fifo.lines(), with_banner({"item: site/index.html /index.html", "item: site/pipe /pipe",
                                         "cannot link special file"}));
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);

    ASSERT_EQ(unlink((dir / "site/pipe").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "site/zero").c_str()), 0);
    run_result device = link({"site", "app.bin"});
    EXPECT_EQ(device.exit_status, 1);
    EXPECT_EQ(device.last_line(), "cannot link special file");
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);
}

TEST_F(link_fault, sizes_beyond_the_archive_fields_are_refused_before_copying)
{
    make_sparse("site/huge.bin", off_t{1} << 31);
    run_result huge = link({"site", "app.bin"});
    EXPECT_EQ(huge.exit_status, 1);
    EXPECT_EQ(huge.last_line(), "document too large.");
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);

    // Each half fits; together they reach 2^31 bytes.
    ASSERT_EQ(unlink((dir / "site/huge.bin").c_str()), 0);
    make_sparse("site/half1.bin", off_t{1} << 30);
    make_sparse("site/half2.bin", (off_t{1} << 30) - 13);
    run_result together = link({"site", "app.bin"});
    EXPECT_EQ(together.exit_status, 1);
    EXPECT_EQ(together.lines(), with_banner({"item: site/half1.bin /half1.bin", "item: site/half2.bin /half2.bin",
                                             "item: site/index.html /index.html", "archive too large."}));
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);
}

TEST_F(link_fault, document_that_changes_after_the_scan_ends_the_run)
{
    // Files under /proc report size 0 and still yield bytes when read.
    ASSERT_EQ(symlink("/proc/self/status", (dir / "site/status").c_str()), 0);
    run_result grown = link({"site", "app.bin"});
    EXPECT_EQ(grown.exit_status, 1);
    EXPECT_EQ(grown.last_line(), "document changed while linking.");
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);
}

TEST_F(link_fault, target_inside_the_scan_folder_is_skipped)
{
    // Reached directly, through a link, and as a file that this run creates.
    write_file(dir / "site/app.bin", BEFORE);
    ASSERT_EQ(symlink("app.bin", (dir / "site/via-link").c_str()), 0);
    std::string home = archive_bytes({{"/index.html", "text/html", "<h1>home</h1>"}});

    run_result existing = link({"site", "site/app.bin"});
    EXPECT_EQ(existing.exit_status, 0);
    EXPECT_EQ(existing.lines(), with_banner({"item: site/app.bin /app.bin", "item: site/index.html /index.html",
                                             "item: site/via-link /via-link"}));
    EXPECT_EQ(bytes_of("site/app.bin"), BEFORE + home);

    ASSERT_EQ(unlink((dir / "site/app.bin").c_str()), 0);
    run_result created = link({"site", "site/app.bin"});
    EXPECT_EQ(created.exit_status, 0);
    EXPECT_EQ(bytes_of("site/app.bin"), home);
}

TEST_F(link_fault, interruption_during_the_copy_restores_the_target)
{
    // A sparse document just under 2 GiB takes long enough to copy to be
    // interrupted in the middle.
    make_sparse("site/sparse.bin", (off_t{1} << 31) - 1000);
    // Wine hands SIGINT on to a Windows program as the console's Ctrl-C;
    // termination and hang-up have no console event of their own there.
    const bool windows = linker_is_windows();
    // Besides the usual ones: the faults and abort (which the linker's own
    // code may raise), the rarer ending signals and the real-time ones.
    const std::vector<int> signals =
        windows ? std::vector<int>{SIGINT}
                : std::vector<int>{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,   SIGALRM, SIGABRT,
                                   SIGBUS,  SIGSEGV, SIGFPE,  SIGSYS,  SIGTRAP,   SIGIO,   SIGPWR,
                                   SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
    for (int signal_number : signals) {
        for (const std::string target : {"app.bin", "new.bin"}) {
            linker_process process({"site", target}, {dir.path(), RLIM_INFINITY});
            // Wait until the copy is well under way (the deadline only guards
            // against a hang; it is no statement about speed).
            auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            struct stat info = {};
            while (stat((dir / target).c_str(), &info) != 0 || info.st_size < (off_t{8} << 20)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy never got going";
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            process.send_signal(signal_number);
            run_result result = process.wait();

            if (windows) {
                // Ctrl-C ends a Windows program with STATUS_CONTROL_C_EXIT
                // (0xC000013A), of which Wine passes on the low byte.
                EXPECT_EQ(result.exit_status, 0x3a);
            } else {
                EXPECT_EQ(result.signal, signal_number);
            }
            if (target == "app.bin") {
                EXPECT_EQ(bytes_of(target), BEFORE);
            } else {
                EXPECT_FALSE(file_exists(dir / target));
            }
        }
    }
}

TEST_F(link_fault, reader_of_the_progress_lines_going_away_leaves_no_half_archive)
{
    // More progress than a pipe holds, so the linker is still writing lines
    // when their reader quits.
    std::vector<expected_document> documents;
    for (int i = 0; i < 1000; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "/%040d.html", i);
        write_file(dir / ("site" + std::string(name)), "<p>x</p>");
        documents.push_back({name, "text/html", "<p>x</p>"});
    }
    documents.push_back({"/index.html", "text/html", "<h1>home</h1>"});
    linker_process process({"site", "app.bin"}, {dir.path(), RLIM_INFINITY});
    EXPECT_EQ(process.read_line(), "Quillmar Linker");
    process.close_output();
    run_result result = process.wait();

    if (linker_is_windows()) {
        // Windows has no such signal: the progress lines are lost, and the
        // run goes on to append the whole archive.
        EXPECT_EQ(result.exit_status, 0);
        // Compared whole, so a failure does not print 90 kB of archive.
        EXPECT_TRUE(bytes_of("app.bin") == BEFORE + archive_bytes(documents));
    } else {
        EXPECT_EQ(result.signal, SIGPIPE);
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
    }
}

// 1000 documents of `size` bytes in folder, with names of 40 digits: more
// progress than a pipe holds, so a run that nobody reads from stops after
// its first lines, holding the target, until its reader goes on.
std::vector<expected_document> add_documents(const temp_dir& dir, const std::string& folder, size_t size,
                                             uint8_t seed)
{
    make_tree(dir.path(), {{folder + "/", ""}});
    std::vector<expected_document> documents;
    for (int i = 0; i < 1000; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "/%040d", i);
        std::string content = pattern(size, static_cast<uint8_t>(seed + i));
        write_file(dir / (folder + name), content);
        documents.push_back({name, "unknown", content});
    }
    return documents;
}

// Waits until some process waits for a lock on the file, as /proc/locks
// shows it ("->" before a waiter, then the file's device:inode). A Windows
// build's wait happens in Wine's server, which shows none.
void wait_until_someone_waits_for(const std::string& path)
{
    struct stat info = {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const std::string inode = ":" + std::to_string(info.st_ino);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            std::istringstream words(line);
            std::string number, arrow, kind, advisory, mode, owner, file;
            if (words >> number >> arrow >> kind >> advisory >> mode >> owner >> file && arrow == "->" &&
                file.size() > inode.size() && file.compare(file.size() - inode.size(), inode.size(), inode) == 0) {
                return;
            }
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second run never waited for the lock";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The first run holds the target (it has printed a progress line, and waits
// for its reader) while the second starts and waits for the lock; then both
// go on. The folders come from add_documents.
std::pair<run_result, run_result> run_one_while_the_other_holds_the_target(const temp_dir& dir,
                                                                            const std::string& first_folder,
                                                                            const std::string& second_folder,
                                                                            const std::string& target)
{
    linker_process first({first_folder, target}, {dir.path()});
    EXPECT_EQ(first.read_line(), "Quillmar Linker");
    EXPECT_EQ(first.read_line().rfind("item: ", 0), 0u);
    linker_process second({second_folder, target}, {dir.path()});
    if (!linker_is_windows()) {
        wait_until_someone_waits_for(dir / target);
    }
    run_result first_result = first.wait();
    return {first_result, second.wait()};
}

TEST_F(link_fault, runs_on_one_target_at_the_same_time_append_whole_archives_one_after_the_other)
{
    // Each archive is several of the target stream's 256 KiB writes long.
    std::vector<expected_document> one = add_documents(dir, "one", 1000, 1);
    std::vector<expected_document> two = add_documents(dir, "two", 1000, 101);

    auto [first, second] = run_one_while_the_other_holds_the_target(dir, "one", "two", "app.bin");

    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(second.exit_status, 0);
    // The second run printed nothing while it waited: its lines are its own.
    EXPECT_EQ(second.lines().size(), 1u + two.size());
    EXPECT_TRUE(bytes_of("app.bin") == BEFORE + archive_bytes(one) + archive_bytes(two));
}

TEST_F(link_fault, linux_and_windows_builds_on_one_target_append_whole_archives_one_after_the_other)
{
    if (!linker_is_windows()) {
        GTEST_SKIP() << "needs the Windows build, under Wine, beside the Linux build";
    }
    std::vector<expected_document> one = add_documents(dir, "one", 1000, 1);
    std::vector<expected_document> two = add_documents(dir, "two", 1000, 101);
    const std::vector<std::string> windows = linker_command();
    const std::vector<std::string> linux = {native_linker()};
    for (bool windows_first : {true, false}) {
        SCOPED_TRACE(windows_first ? "Windows build first" : "Linux build first");
        write_file(dir / "app.bin", BEFORE);
        std::vector<std::string> first_run = windows_first ? windows : linux;
        std::vector<std::string> second_run = windows_first ? linux : windows;
        first_run.insert(first_run.end(), {"one", "app.bin"});
        second_run.insert(second_run.end(), {"two", "app.bin"});

        child_process first(first_run, {dir.path()});
        EXPECT_EQ(first.read_line(), "Quillmar Linker");
        EXPECT_EQ(first.read_line().rfind("item: ", 0), 0u);
        child_process second(second_run, {dir.path()});
        if (windows_first) {
            wait_until_someone_waits_for(dir / "app.bin");
        } else {
            // Wine's server shows no waiter: the Windows run gets a moment to
            // reach the lock, and the order of the archives still holds if not.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        run_result first_result = first.wait();
        run_result second_result = second.wait();

        EXPECT_EQ(first_result.exit_status, 0);
        EXPECT_EQ(second_result.exit_status, 0);
        EXPECT_TRUE(bytes_of("app.bin") == BEFORE + archive_bytes(one) + archive_bytes(two));
    }
}

TEST_F(link_fault, run_that_fails_late_beside_one_that_succeeds_takes_back_only_its_own_bytes)
{
    std::vector<expected_document> good = add_documents(dir, "good", 1000, 7);
    add_documents(dir, "bad", 1000, 9);
    // Sorted last, and failing only at its copy: it reports size 0 and has bytes.
    ASSERT_EQ(symlink("/proc/self/status", (dir / "bad/zz-status").c_str()), 0);

    for (const std::string target : {"app.bin", "new.bin"}) {
        for (bool failing_first : {true, false}) {
            SCOPED_TRACE(target + (failing_first ? ", failing run first" : ", succeeding run first"));
            auto [first, second] = run_one_while_the_other_holds_the_target(
                dir, failing_first ? "bad" : "good", failing_first ? "good" : "bad", target);
            const run_result& failed = failing_first ? first : second;
            const run_result& succeeded = failing_first ? second : first;

            EXPECT_EQ(failed.exit_status, 1);
            EXPECT_EQ(failed.last_line(), "document changed while linking.");
            EXPECT_EQ(succeeded.exit_status, 0);
            std::string expected = (target == "app.bin" ? BEFORE : "") + archive_bytes(good);
            EXPECT_TRUE(bytes_of(target) == expected);
            write_file(dir / "app.bin", BEFORE);
            std::remove((dir / "new.bin").c_str());
        }
    }
}

TEST_F(link_fault, closed_standard_streams_never_receive_the_target)
{
    std::string home = archive_bytes({{"/index.html", "text/html", "<h1>home</h1>"}});
    std::vector<std::vector<int>> cases = {{1}, {0, 1, 2}};
    if (linker_is_windows()) {
        // Wine's own start-up mixes up its descriptors when all three are closed.
        cases.pop_back();
    }
    // Where no null device can take their places, the target's descriptor
    // must still be none of them.
    for (bool null_device : {true, false}) {
        for (const std::vector<int>& closed : cases) {
            SCOPED_TRACE(std::to_string(closed.size()) + " closed" + (null_device ? "" : ", no /dev/null"));
            write_file(dir / "app.bin", BEFORE);
            run_options options;
            options.working_dir = dir.path();
            options.closed_descriptors = closed;
            std::vector<std::string> command = linker_command();
            command.insert(command.end(), {"site", "app.bin"});
            if (!null_device) {
                command = without_null_device(dir, command);
                if (command.empty()) {
                    continue;
                }
            }

            run_result result = run_program(command, options);

            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(bytes_of("app.bin"), BEFORE + home);
        }
    }
}

TEST_F(link_fault, target_replaced_during_a_run_is_neither_patched_nor_cut)
{
    // The run waits for its reader after the first lines, so it is surely
    // still running when it is held still.
    add_documents(dir, "site", 8, 3);
    const std::string REPLACEMENT = "a new program, renamed into place";
    // Wine hands SIGTERM on to no Windows program: it just ends the process.
    const std::vector<bool> terminations =
        linker_is_windows() ? std::vector<bool>{false} : std::vector<bool>{false, true};
    for (bool terminated : terminations) {
        SCOPED_TRACE(terminated ? "terminated while replaced" : "run to its end");
        write_file(dir / "app.bin", BEFORE);
        // A second name keeps the file the run writes within reach.
        ASSERT_EQ(::link((dir / "app.bin").c_str(), (dir / "old.bin").c_str()), 0);
        write_file(dir / "deploy.tmp", REPLACEMENT);

        linker_process process({"site", "app.bin"}, {dir.path()});
        EXPECT_EQ(process.read_line(), "Quillmar Linker");
        process.read_line();
        process.send_signal(SIGSTOP);
        ASSERT_EQ(rename((dir / "deploy.tmp").c_str(), (dir / "app.bin").c_str()), 0);
        if (terminated) {
            process.send_signal(SIGTERM);
        }
        process.send_signal(SIGCONT);
        run_result result = process.wait();

        if (terminated) {
            EXPECT_EQ(result.signal, SIGTERM);
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.last_line(), "cannot write target file.");
        }
        EXPECT_EQ(bytes_of("app.bin"), REPLACEMENT);
        EXPECT_EQ(bytes_of("old.bin"), BEFORE);
        ASSERT_EQ(unlink((dir / "old.bin").c_str()), 0);
    }
}

TEST_F(link_fault, target_that_is_a_symbolic_link_keeps_its_link_when_a_run_fails)
{
    ASSERT_EQ(symlink("/proc/self/status", (dir / "site/zz-status").c_str()), 0);
    make_tree(dir.path(), {{"out/", ""}});
    struct link_case {
        std::string link;
        std::string destination; // as the link holds it, relative to the link's folder
        std::string destination_path;
    };
    const std::vector<link_case> cases = {{"live.bin", "app.bin", "app.bin"},
                                          {"dangling.bin", "missing.bin", "missing.bin"},
                                          {"out/dangling.bin", "../made.bin", "made.bin"}};
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(symlink(c.destination.c_str(), (dir / c.link).c_str()), 0);

        run_result result = link({"site", c.link});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.last_line(), "document changed while linking.");
        char held[256] = {};
        EXPECT_EQ(readlink((dir / c.link).c_str(), held, sizeof held - 1), static_cast<ssize_t>(c.destination.size()));
        EXPECT_EQ(held, c.destination);
        if (c.destination_path == "app.bin") {
            EXPECT_EQ(bytes_of("app.bin"), BEFORE);
        } else {
            EXPECT_FALSE(file_exists(dir / c.destination_path));
        }
    }
}

TEST_F(link_fault, append_only_target_is_refused_before_anything_is_written)
{
    if (std::system(("chattr +a " + dir / "app.bin" + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no append-only files here (needs chattr, root and a file system that has them)";
    }

    run_result result = link({"site", "app.bin"});
    std::string after = bytes_of("app.bin");
    ASSERT_EQ(std::system(("chattr -a " + dir / "app.bin").c_str()), 0);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.lines(), with_banner({}));
    if (linker_is_native()) {
        EXPECT_NE(result.err.find("| cannot open target file. |"), std::string::npos) << result.err;
    }
    EXPECT_EQ(after, BEFORE);
}

TEST_F(link_fault, fifo_target_is_refused_at_once_when_nothing_reads_it)
{
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    // A reader that never reads: the open goes through, and a pipe has no
    // end to append at.
    struct fifo_case {
        bool reader;
        std::string message; // the last line; empty for the message box
    };
    for (const fifo_case& c : {fifo_case{false, ""}, fifo_case{true, "cannot write target file."}}) {
        SCOPED_TRACE(c.reader ? "with a reader" : "without a reader");
        int reader = c.reader ? open((dir / "pipe.bin").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // A run that waits for a reader is stopped after a minute (no statement about speed).
        std::vector<std::string> command = {"timeout", "60"};
        for (const std::string& word : linker_command()) {
            command.push_back(word);
        }
        command.insert(command.end(), {"site", "pipe.bin"});

        run_result result = run_program(command, {dir.path()});
        if (reader >= 0) {
            close(reader);
        }

        EXPECT_EQ(result.exit_status, 1);
        if (!c.message.empty()) {
            EXPECT_EQ(result.last_line(), c.message);
        } else if (linker_is_windows()) {
            // Wine opens a FIFO without waiting for a reader, as a pipe that
            // the first write finds without one: the run ends at once all the same.
            EXPECT_EQ(result.last_line(), "cannot write target file.");
        } else {
            EXPECT_EQ(result.lines(), with_banner({}));
            if (linker_is_native()) {
                EXPECT_NE(result.err.find("| cannot open target file. |"), std::string::npos) << result.err;
                EXPECT_NE(result.err.find("pipe.bin: No such device or address\n"), std::string::npos) << result.err;
            }
        }
    }
}

TEST_F(link_fault, failed_run_leaves_the_target_times_and_privileges_as_they_were)
{
    if (!linker_is_native() || geteuid() != 0) {
        GTEST_SKIP() << "runs the Linux build as another user, and gives the target capabilities";
    }
    // A copy that someone other than root runs, so that writing clears setuid.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string program = dir / "quillmar-link";
    write_file(program, read_file(native_linker()));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    make_tree(dir.path(), {{"late/index.html", "<h1>home</h1>"}});
    ASSERT_EQ(symlink("/proc/self/status", (dir / "late/zz-status").c_str()), 0);
    const std::string give_capability = "setcap cap_net_bind_service+ep " + dir / "app.bin" + " 2>/dev/null";
    const bool capabilities = std::system(give_capability.c_str()) == 0;

    struct failing_run {
        std::string name;
        std::string folder;
        bool writes; // fails after the copy has written, or before anything
    };
    const std::vector<failing_run> runs = {{"no scan folder", "no-such-folder", false},
                                           {"document changed at the copy", "late", true}};
    for (const failing_run& r : runs) {
        SCOPED_TRACE(r.name);
        write_file(dir / "app.bin", BEFORE);
        // In this order: a change of owner takes capabilities away.
        ASSERT_EQ(chown((dir / "app.bin").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((dir / "app.bin").c_str(), 04755), 0);
        char value[64];
        if (capabilities) {
            ASSERT_EQ(std::system(give_capability.c_str()), 0);
            ASSERT_GT(getxattr((dir / "app.bin").c_str(), "security.capability", value, sizeof value), 0);
        }
        set_modification_time(dir / "app.bin", 1000000000);
        run_options nobody;
        nobody.working_dir = dir.path();
        nobody.as_nobody = true;

        run_result result = run_program({program, r.folder, "app.bin"}, nobody);

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
        EXPECT_EQ(modification_time_of(dir / "app.bin"), int64_t{1000000000} * 1000000000);
        struct stat info = {};
        ASSERT_EQ(stat((dir / "app.bin").c_str(), &info), 0);
        if (!r.writes) {
            // Writing takes both away; a run that never wrote keeps them.
            EXPECT_EQ(info.st_mode & 07777, 04755u);
            if (capabilities) {
                EXPECT_GT(getxattr((dir / "app.bin").c_str(), "security.capability", value, sizeof value), 0);
            }
        }
    }
}

TEST_F(link_fault, run_that_waits_for_the_lock_says_so_once)
{
    if (linker_is_windows()) {
        GTEST_SKIP() << "the Windows build takes no whole-file lock that this test could hold";
    }
    // As "flock app.bin quillmar-link site app.bin" holds it: the run waits
    // for its own parent, and must say why it does not go on.
    int held = open((dir / "app.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    linker_process process({"site", "app.bin"}, {dir.path()});
    wait_until_someone_waits_for(dir / "app.bin");
    // Long enough for a second notice, if there were one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(held);
    run_result result = process.wait();

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "waiting for another run on the target file to finish\n");
    EXPECT_EQ(bytes_of("app.bin"), BEFORE + archive_bytes({{"/index.html", "text/html", "<h1>home</h1>"}}));
}

TEST_F(link_fault, standard_output_into_the_target_is_refused_before_anything_is_written)
{
    if (linker_is_windows()) {
        GTEST_SKIP() << "Wine's standard handles made from Linux descriptors tell no file identity";
    }
    struct into_target {
        std::string target;
        bool errors_too;   // "2>&1" after ">> app.bin": the message box goes nowhere
        bool null_device;  // without one, the banner must not reach the file at the exit
    };
    const std::vector<into_target> cases = {
        {"app.bin", false, true}, {"/dev/stdout", false, true}, {"app.bin", true, true}, {"app.bin", false, false}};
    for (const into_target& c : cases) {
        SCOPED_TRACE(c.target + (c.errors_too ? " 2>&1" : "") + (c.null_device ? "" : ", no /dev/null"));
        write_file(dir / "app.bin", BEFORE);
        run_options options;
        options.working_dir = dir.path();
        options.output_appends_to = "app.bin";
        options.errors_to_output = c.errors_too;
        std::vector<std::string> command = linker_command();
        command.insert(command.end(), {"site", c.target});
        if (!c.null_device) {
            command = without_null_device(dir, command);
            if (command.empty()) {
                continue;
            }
        }

        run_result result = run_program(command, options);

        EXPECT_EQ(result.exit_status, 1);
        if (!c.errors_too) {
            EXPECT_NE(result.err.find("cannot open target file."), std::string::npos) << result.err;
        }
        // Not even the banner.
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
    }
}

TEST_F(link_fault, document_replaced_between_the_scan_and_the_copy_ends_the_run)
{
    // Every document is as long as the target before the run, so a document
    // read through a link to the target would fit its header.
    add_documents(dir, "site", BEFORE.size(), 5);
    const std::string first = dir / ("site/" + std::string(40, '0'));
    const std::string original = pattern(BEFORE.size(), 5);
    // Each is made beside the document and renamed over it, so it cannot
    // take over the document's inode number.
    const std::string beside = dir / "replacement";
    struct replacement {
        const char* name;
        void (*make)(const std::string& path);
        bool in_place; // written over the document itself, not renamed over it
    };
    const replacement replacements[] = {
        // Opening it for reading would wait for a writer forever, holding the target's lock.
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false},
        {"a link to the target", [](const std::string& path) { ASSERT_EQ(symlink("../app.bin", path.c_str()), 0); },
         false},
        {"another file of the same size",
         [](const std::string& path) { write_file(path, std::string(BEFORE.size(), 'x')); }, false},
        // Same file, same size: only its times tell.
        {"the same file rewritten in place",
         [](const std::string& path) {
             int fd = open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "new", 3, 0), 3);
             close(fd);
         },
         true},
        // Same bytes, same modification time: only the change time tells.
        {"the same file given another mode",
         [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, true},
    };
    for (const replacement& r : replacements) {
        SCOPED_TRACE(r.name);
        write_file(dir / "app.bin", BEFORE);
        // Times long past, so that the rewrite surely changes them.
        set_modification_time(first, 1000000000);
        if (!r.in_place) {
            r.make(beside);
        }
        linker_process process({"site", "app.bin"}, {dir.path()});
        EXPECT_EQ(process.read_line(), "Quillmar Linker");
        // The second progress line comes after the first document's look:
        // the scan has seen it, and the run waits for its reader long before
        // the scan ends.
        process.read_line();
        process.read_line();
        if (r.in_place) {
            r.make(first);
        } else {
            ASSERT_EQ(rename(beside.c_str(), first.c_str()), 0);
        }
        run_result result = process.wait();

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.last_line(), "document changed while linking.");
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
        ASSERT_EQ(unlink(first.c_str()), 0);
        write_file(first, original);
    }
}

TEST_F(link_fault, document_cut_short_during_its_copy_ends_the_run)
{
    make_sparse("site/sparse.bin", (off_t{1} << 31) - 1000);
    linker_process process({"site", "app.bin"}, {dir.path(), RLIM_INFINITY});
    // Once the copy is well under way (the deadline only guards against a hang).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat info = {};
    while (stat((dir / "app.bin").c_str(), &info) != 0 || info.st_size < (off_t{8} << 20)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy never got going";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(truncate((dir / "site/sparse.bin").c_str(), 1 << 20), 0);
    run_result result = process.wait();

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.last_line(), "document changed while linking.");
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);
}

TEST_F(link_fault, target_that_the_run_may_write_but_not_read_is_linked)
{
    if (!linker_is_native()) {
        GTEST_SKIP() << "runs the Linux build as another user (Wine runs only as the owner of its prefix)";
    }
    // Someone other than root, for whom permissions count, runs a copy of the
    // linker that lies where that user surely reaches it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string program = dir / "quillmar-link";
    write_file(program, read_file(native_linker()));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    std::string home = archive_bytes({{"/index.html", "text/html", "<h1>home</h1>"}});

    run_options read_only_files;
    read_only_files.working_dir = dir.path();
    read_only_files.as_nobody = true;
    read_only_files.file_mode_mask = 0222;
    run_result created = run_program({program, "site", "new.bin"}, read_only_files);
    EXPECT_EQ(created.exit_status, 0) << created.out;

    ASSERT_EQ(chmod((dir / "app.bin").c_str(), 0200), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir / "app.bin").c_str(), 65534, 65534), 0);
    }
    run_options nobody;
    nobody.working_dir = dir.path();
    nobody.as_nobody = true;
    run_result write_only = run_program({program, "site", "app.bin"}, nobody);
    EXPECT_EQ(write_only.exit_status, 0) << write_only.out;

    ASSERT_EQ(chmod((dir / "new.bin").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir / "app.bin").c_str(), 0600), 0);
    EXPECT_EQ(bytes_of("new.bin"), home);
    EXPECT_EQ(bytes_of("app.bin"), BEFORE + home);
}

TEST_F(link_fault, created_target_goes_again_when_the_run_runs_out_of_resources)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's run-time needs more descriptors and address space than these limits leave";
#endif
    if (!linker_is_native()) {
        GTEST_SKIP() << "the limits are the Linux build's own";
    }
    // Descriptors: standard input, output and error, and the target's.
    run_options few_files;
    few_files.open_files_limit = 4;
    run_result no_descriptor = link({"site", "new.bin"}, few_files);
    EXPECT_EQ(no_descriptor.exit_status, 1);
    EXPECT_NE(no_descriptor.err.find("cannot open target file."), std::string::npos) << no_descriptor.err;
    EXPECT_FALSE(file_exists(dir / "new.bin"));

    // Memory: a folder too long to list in the address space left.
    make_tree(dir.path(), {{"site/many/", ""}});
    for (int i = 0; i < 60000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "site/many/entry-with-a-longer-name-%06d", i);
        write_file(dir / name, "");
    }
    run_options little_memory;
    little_memory.address_space_limit = 4000 * 1024;
    for (const std::string target : {"app.bin", "new.bin"}) {
        SCOPED_TRACE(target);
        run_result out_of_memory = link({"site", target}, little_memory);
        EXPECT_EQ(out_of_memory.exit_status, 1);
        EXPECT_EQ(out_of_memory.last_line(), "out of memory.");
    }
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);
    EXPECT_FALSE(file_exists(dir / "new.bin"));
}

TEST_F(link_fault, system_call_failures_end_the_run_and_leave_the_target_as_it_was)
{
    if (!strace_can_inject()) {
        GTEST_SKIP() << "strace cannot trace the Linux build here";
    }
    // Two reads of the listing at least: the second fails after some 500
    // entries have come, which must not pass for the folder's end.
    add_documents(dir, "many", 1, 1);
    auto traced = [&](const std::string& injection, const std::string& target) {
        return run_program({"strace", "-o", "/dev/null", "-e", "inject=" + injection, native_linker(),
                            target == "app.bin" ? "many" : "site", target},
                           {dir.path()});
    };
    // The target's last close: network and user-space file systems report a
    // full quota there, after every write has succeeded.
    const std::string close_log = dir / "close.log";
    run_program({"strace", "-o", close_log, "-e", "trace=close", native_linker(), "many", "app.bin"}, {dir.path()});
    int closes = 0;
    std::ifstream log(close_log);
    for (std::string line; std::getline(log, line);) {
        closes += line.rfind("close(", 0) == 0 ? 1 : 0;
    }
    ASSERT_GT(closes, 1);

    struct system_call_failure {
        std::string name;
        std::string injection;
        std::string target;
        std::string message; // the last line, or empty when a signal ends the run
    };
    const std::vector<system_call_failure> failures = {
        {"listing that fails at once", "getdents64:error=EIO:when=1", "app.bin", "cannopt access folder"},
        {"listing that fails part way", "getdents64:error=EIO:when=2", "app.bin", "cannopt access folder"},
        // Asked once before the trailer is written and once after it.
        {"quota reported at the close before the trailer", "close:error=EDQUOT:when=" + std::to_string(closes - 1),
         "app.bin", "cannot write target file."},
        {"quota reported at the last close", "close:error=EDQUOT:when=" + std::to_string(closes), "app.bin",
         "cannot write target file."},
        // Between creating the file and holding its lock.
        {"termination while waiting for the lock", "flock:signal=TERM", "new.bin", ""},
    };
    for (const system_call_failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        write_file(dir / "app.bin", BEFORE);

        run_result result = traced(failure.injection, failure.target);

        if (failure.message.empty()) {
            EXPECT_EQ(result.signal, SIGTERM);
        } else {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.last_line(), failure.message);
        }
        if (failure.target == "app.bin") {
            EXPECT_EQ(bytes_of("app.bin"), BEFORE);
        } else {
            EXPECT_FALSE(file_exists(dir / failure.target));
        }
    }
}

// SIGKILL cannot be caught, so nothing can be put back after it: instead, the
// trailer is written last. Killed at each write in turn, a target that ends
// in a trailer holds the whole archive.
TEST_F(link_fault, target_killed_at_any_write_ends_in_a_trailer_only_with_the_whole_archive)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, so no traced run ends well";
#endif
    if (!linker_is_native()) {
        GTEST_SKIP() << "strace follows the Linux build's own system calls";
    }
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    make_tree(dir.path(), {{"site/big.bin", pattern(300000, 1)}});
    const std::string whole = BEFORE + archive_bytes({{"/big.bin", "unknown", pattern(300000, 1)},
                                                       {"/index.html", "text/html", "<h1>home</h1>"}});
    const std::string magic = le32(3322);
    // strace counts each call on its own, so each kind of write gets its turn.
    for (const std::string call : {"write", "pwrite64"}) {
        for (int number = 1;; ++number) {
            SCOPED_TRACE("killed at " + call + " " + std::to_string(number));
            ASSERT_LT(number, 100) << "the run never ended by itself";
            write_file(dir / "app.bin", BEFORE);
            run_result result = run_program({"strace", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                             "inject=" + call + ":signal=KILL:when=" + std::to_string(number),
                                             native_linker(), "site", "app.bin"},
                                            {dir.path()});

            std::string after = bytes_of("app.bin");
            if (after.size() > BEFORE.size() && after.compare(after.size() - 4, 4, magic) == 0) {
                EXPECT_TRUE(after == whole);
            }
            if (result.exit_status == 0) {
                EXPECT_TRUE(after == whole);
                break;
            }
        }
    }
}

} // namespace
