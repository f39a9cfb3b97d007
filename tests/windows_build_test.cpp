// What only a Windows build has to show: it links every tree exactly as the
// Linux build does, and its C runtime expands wildcard patterns in the
// arguments. These run when QUILLMAR_LINK names a Windows build.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/link_fixture.h"

namespace {

const std::string BEFORE = "program bytes that must stay untouched";

class windows_build : public link_fixture {
protected:
    void SetUp() override
    {
        if (!linker_is_windows()) {
            GTEST_SKIP() << "needs a Windows build of the linker in QUILLMAR_LINK";
        }
    }
};

// A tree of ASCII names that Windows can hold as well: in a folder no two
// names differ only in case, none is a device name such as nul or com1, and
// none ends in a dot or a space. Sizes sit around the copy chunk.
class tree_generator {
public:
    explicit tree_generator(uint32_t seed) : state_(seed) {}

    std::vector<tree_entry> tree()
    {
        std::vector<tree_entry> entries{{"site/", ""}};
        fill("site", 0, entries);
        return entries;
    }

private:
    uint32_t state_;

    uint32_t next(uint32_t bound)
    {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % bound;
    }

    static bool is_device_name(std::string base)
    {
        for (char& c : base) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        static const std::set<std::string> devices = {"con", "prn", "aux", "nul", "com1", "com2", "com3",
                                                      "com4", "com5", "com6", "com7", "com8", "com9", "lpt1",
                                                      "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8",
                                                      "lpt9"};
        return devices.count(base) != 0;
    }

    std::string name(bool folder)
    {
        static const std::string LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        static const char* const EXTENSIONS[] = {".html", ".htm", ".js", ".css", ".gif", ".bmp",
                                                 ".xml",  ".txt", ".HTML", ".tar.gz", ""};
        std::string base;
        size_t length = 1 + next(8);
        for (size_t i = 0; i < length; ++i) {
            // A space inside a name, never at its end.
            base += (i > 0 && i + 1 < length && next(10) == 0) ? ' ' : LETTERS[next(LETTERS.size())];
        }
        if (is_device_name(base)) {
            base += "x";
        }
        return folder ? base : base + EXTENSIONS[next(sizeof EXTENSIONS / sizeof EXTENSIONS[0])];
    }

    void fill(const std::string& folder, int depth, std::vector<tree_entry>& entries)
    {
        static const size_t SIZES[] = {0, 1, 7, 100, 1023, 1024, 1025, 3000};
        std::set<std::string> taken; // lower case
        uint32_t count = depth == 0 ? 4 + next(8) : next(6);
        for (uint32_t i = 0; i < count; ++i) {
            bool is_folder = depth < 3 && next(3) == 0;
            std::string entry = name(is_folder);
            std::string folded = entry;
            for (char& c : folded) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (!taken.insert(folded).second) {
                continue;
            }
            std::string path = folder + "/" + entry;
            if (is_folder) {
                entries.push_back({path + "/", ""});
                fill(path, depth + 1, entries);
            } else {
                size_t size = SIZES[next(sizeof SIZES / sizeof SIZES[0])];
                entries.push_back({path, pattern(size, static_cast<uint8_t>(next(256)))});
            }
        }
    }
};

std::string with_crlf(const std::string& text)
{
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

// Both builds link site inside root, each onto its own copy of one target.
void expect_builds_agree(const temp_dir& root)
{
    const std::string before = "program bytes that must stay untouched";
    write_file(root / "linux.bin", before);
    write_file(root / "windows.bin", before);

    run_result linux = run_program({native_linker(), "site", "linux.bin"}, {root.path()});
    run_result windows = run_linker({"site", "windows.bin"}, {root.path()});

    EXPECT_EQ(linux.exit_status, 0) << linux.out;
    EXPECT_EQ(windows.exit_status, 0) << windows.out;
    EXPECT_GT(linux.lines().size(), 1u);
    // Standard output is a text stream on Windows: the same lines, ended by CR LF.
    EXPECT_EQ(windows.out, with_crlf(linux.out));
    EXPECT_EQ(read_file(root / "windows.bin"), read_file(root / "linux.bin"));
}

TEST_F(windows_build, prints_the_same_lines_and_appends_the_same_bytes_as_the_linux_build)
{
    {
        SCOPED_TRACE("example site");
        temp_dir root;
        std::filesystem::copy(QUILLMAR_EXAMPLE_SITE, root / "site", std::filesystem::copy_options::recursive);
        expect_builds_agree(root);
    }
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("generated tree " + std::to_string(seed));
        temp_dir root;
        make_tree(root.path(), tree_generator(seed).tree());
        expect_builds_agree(root);
    }
}

TEST_F(windows_build, names_beyond_ascii_are_listed_and_linked_as_utf8)
{
    // Accents that the ANSI code pages hold, then CJK and an emoji that none
    // of them does.
    const std::vector<std::vector<tree_entry>> trees = {
        {{"site/h\u00e9llo.html", "<p>accent</p>"}, {"site/\u00c4rger/\u00fcber.css", "p{}"}},
        {{"site/\u65e5\u672c\u8a9e/\u30da\u30fc\u30b8.html", "<p>cjk</p>"}, {"site/\u4e2d\u6587.js", "1"}},
        {{"site/\U0001F600.gif", "GIF"}, {"site/a\U0001F600b/\u00e7a.xml", "<a/>"}, {"site/plain.txt", "t"}},
    };
    for (const std::vector<tree_entry>& tree : trees) {
        SCOPED_TRACE(tree.front().path);
        temp_dir root;
        make_tree(root.path(), tree);
        expect_builds_agree(root);
    }
}

TEST_F(windows_build, expands_wildcard_patterns_in_the_arguments)
{
    make_tree(dir.path(), {{"site1/a.html", "a"}, {"site2/b.html", "b"}});

    // Two folders match: three arguments reach main.
    run_result two = link({"site*", "app.bin"});
    EXPECT_EQ(two.exit_status, 0);
    ASSERT_EQ(two.lines().size(), 2u) << two.out;
    EXPECT_EQ(two.lines()[1].rfind("usage: ", 0), 0u);
    EXPECT_FALSE(file_exists(dir / "app.bin"));

    // One folder matches: its name takes the pattern's place.
    run_result one = link({"sit?1", "app.bin"});
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.lines(), with_banner({"item: site1/a.html /a.html"}));

    // Nothing matches: the pattern arrives as written and names no folder.
    run_result none = link({"nothing*", "new.bin"});
    EXPECT_EQ(none.exit_status, 1);
    EXPECT_EQ(none.lines(), with_banner({"cannopt access folder"}));
    EXPECT_FALSE(file_exists(dir / "new.bin"));
}

// Ctrl-C ends a Windows program with STATUS_CONTROL_C_EXIT (0xC000013A), of
// which Wine passes on the low byte.
constexpr int CONTROL_C_EXIT_LOW_BYTE = 0x3a;

TEST_F(windows_build, ctrl_c_while_waiting_for_another_run_ends_the_run_as_interrupted)
{
    write_file(dir / "app.bin", BEFORE);
    // More progress than a pipe holds: the Linux run stops after its first
    // lines, holding the target, until its reader goes on.
    std::vector<expected_document> documents;
    make_tree(dir.path(), {{"one/", ""}, {"two/index.html", "<p>two</p>"}});
    for (int i = 0; i < 1000; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "/%040d", i);
        write_file(dir / ("one" + std::string(name)), "x");
        documents.push_back({name, "unknown", "x"});
    }
    child_process holder({native_linker(), "one", "app.bin"}, {dir.path()});
    EXPECT_EQ(holder.read_line(), "Quillmar Linker");
    EXPECT_EQ(holder.read_line().rfind("item: ", 0), 0u);

    linker_process waiting({"two", "app.bin"}, {dir.path()});
    EXPECT_EQ(waiting.read_line(), "Quillmar Linker");
    // Wine's server shows no waiter: the run gets a moment to reach the lock.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    waiting.send_signal(SIGINT);
    run_result interrupted = waiting.wait();
    run_result held = holder.wait();

    EXPECT_EQ(interrupted.exit_status, CONTROL_C_EXIT_LOW_BYTE);
    EXPECT_EQ(interrupted.lines(), with_banner({}));
    EXPECT_EQ(interrupted.err, "waiting for another run on the target file to finish\r\n");
    EXPECT_EQ(held.exit_status, 0);
    EXPECT_TRUE(bytes_of("app.bin") == BEFORE + archive_bytes(documents));
}

// Windows spelling of a path on the Linux disk, as Wine's drive Z: shows it.
std::string on_drive_z(const std::string& path)
{
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// The word of a command that names the Windows program.
std::vector<std::string>::iterator program_word(std::vector<std::string>& command)
{
    return std::find_if(command.begin(), command.end(), [](const std::string& word) {
        return word.size() > 4 && word.compare(word.size() - 4, 4, ".exe") == 0;
    });
}

TEST_F(windows_build, scan_folder_written_as_a_verbatim_path_is_linked)
{
    // \\?\ takes a path past MAX_PATH; Windows then reads no "/" in it.
    make_tree(dir.path(), {{"site/index.html", "<h1>home</h1>"}, {"site/css/main.css", "p{}"}});
    const std::string site = "\\\\?\\" + on_drive_z(dir / "site");
    const std::string archive = archive_bytes(
        {{"/css/main.css", "text/css", "p{}"}, {"/index.html", "text/html", "<h1>home</h1>"}});
    // Named with and without its final separator.
    for (const std::string& folder : {site, site + "\\"}) {
        SCOPED_TRACE(folder);
        std::remove((dir / "app.bin").c_str());
        run_result result = link({folder, "app.bin"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.lines(), with_banner({"item: " + site + "\\css /css",
                                               "item: " + site + "\\css\\main.css /css/main.css",
                                               "item: " + site + "\\index.html /index.html"}));
        EXPECT_TRUE(bytes_of("app.bin") == archive);
    }
}

TEST_F(windows_build, message_box_where_no_window_can_be_seen_is_written_to_standard_error)
{
    // A service or a CI runner has a window station that is not visible; the
    // helper, built beside the linker, runs the linker in such a one.
    std::vector<std::string> command = linker_command();
    auto exe = program_word(command);
    ASSERT_NE(exe, command.end());
    const std::string helper = std::filesystem::path(*exe).parent_path() / "hidden-station-run.exe";
    ASSERT_TRUE(file_exists(helper)) << helper;
    command.insert(exe, helper);
    command.insert(command.end(), {"site", "missing/app.bin"});
    make_tree(dir.path(), {{"site/index.html", "<h1>home</h1>"}});

    run_result result = run_program(command, {dir.path()});

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.lines(), with_banner({}));
    // The box, then the system's reason.
    const std::string box = with_crlf("+--------------------------+\n"
                                      "| error                    |\n"
                                      "| cannot open target file. |\n"
                                      "|                   [ OK ] |\n"
                                      "+--------------------------+\n");
    EXPECT_EQ(result.err.substr(0, box.size()), box);
    const std::string reason = result.err.substr(std::min(box.size(), result.err.size()));
    EXPECT_EQ(reason.rfind("missing/app.bin: ", 0), 0u) << reason;
    EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
    EXPECT_FALSE(file_exists(dir / "missing"));
}

TEST_F(windows_build, redirections_of_cmd_into_the_target_get_nothing_written_into_it)
{
    // msvcrt writes each printf into a file at once: the banner went into
    // the target before the run had opened it.
    make_tree(dir.path(), {{"site/index.html", "<h1>home</h1>"}});
    std::vector<std::string> command = linker_command();
    auto exe = program_word(command);
    ASSERT_NE(exe, command.end());
    const std::string program = on_drive_z(*exe);
    for (const std::string redirection : {">>", "2>>"}) {
        SCOPED_TRACE(redirection);
        write_file(dir / "app.bin", BEFORE);
        std::vector<std::string> words(command.begin(), exe);
        words.insert(words.end(), {"cmd", "/c", program + " site app.bin " + redirection + " app.bin"});

        run_result result = run_program(words, {dir.path()});

        // Wine's cmd holds a redirected file without sharing writes, so the
        // run cannot open it (Windows' own cmd shares them: standard output
        // there is refused as the target, standard error gets nothing).
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
    }
}

TEST_F(windows_build, failed_run_leaves_the_target_time_as_it_was)
{
    make_tree(dir.path(), {{"late/index.html", "<h1>home</h1>"}});
    // Sorted last, and failing only at its copy: it reports size 0 and has bytes.
    ASSERT_EQ(symlink("/proc/self/status", (dir / "late/zz-status").c_str()), 0);
    // Before anything is written, and after the copy has written.
    for (const std::string folder : {"no-such-folder", "late"}) {
        SCOPED_TRACE(folder);
        write_file(dir / "app.bin", BEFORE);
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "app.bin").c_str(), long_ago, 0), 0);

        run_result result = link({folder, "app.bin"});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
        struct stat info = {};
        ASSERT_EQ(stat((dir / "app.bin").c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    }
}

TEST_F(windows_build, write_error_reported_at_the_flush_ends_the_run_and_restores_the_target)
{
    // FlushFileBuffers is fsync under Wine: a file system that keeps a
    // refused write (a quota) for later reports it there.
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    make_tree(dir.path(), {{"site/index.html", "<h1>home</h1>"}});
    for (const std::string target : {"app.bin", "new.bin"}) {
        SCOPED_TRACE(target);
        write_file(dir / "app.bin", BEFORE);
        std::vector<std::string> command = {"strace", "-f", "-o", "/dev/null", "-e", "trace=fsync",
                                            "-e", "inject=fsync:error=EDQUOT"};
        for (const std::string& word : linker_command()) {
            command.push_back(word);
        }
        command.insert(command.end(), {"site", target});

        run_result result = run_program(command, {dir.path()});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.last_line(), "cannot write target file.");
        EXPECT_EQ(bytes_of("app.bin"), BEFORE);
        EXPECT_FALSE(file_exists(dir / "new.bin"));
    }
}

} // namespace
