// End-to-end runs of quillmar-link on real folder trees: what it prints,
// how it ends and exactly which bytes it appends.

#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/link_fixture.h"

namespace {

// Written into the target before a run, so a test can check that the linker only appends after
// these bytes and leaves them as they were.
const std::string BEFORE = "program bytes that must stay untouched";

// The subfolder gets a progress line of its own but no header, so the archive counts two
// documents. Progress lines and headers follow the walk, where site/css comes before
// site/index.html.
TEST_F(link_fixture, links_a_folder_with_a_subfolder_into_a_new_target)
{
    make_tree(dir.path(), {{"site/index.html", std::string(100, 'i')}, {"site/css/main.css", std::string(20, 'c')}});

    run_result result = link({"site", "app.bin"});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.lines(), with_banner({"item: site/css /css", "item: site/css/main.css /css/main.css",
                                           "item: site/index.html /index.html"}));
    // Header offsets count from the start of the content area, not from the start of the file.
    // main.css takes bytes 0 to 19 there, so index.html starts at 20. archive_length covers
    // everything before its own word: 4 + 2 × 80 + 120 = 284.
    std::string expected = le32(2)                                    // document_count
                           + header_record("/css/main.css", "text/css", // http_path, content_type
                                           20, 0)                      // content_size, content_offset
                           + header_record("/index.html", "text/html", 100, 20) //
                           + std::string(20, 'c') + std::string(100, 'i')       // content area
                           + le32(284)                                          // archive_length
                           + le32(3322);                                        // archive_magic
    // The two trailing words add 8 bytes, giving 292. This pins the 80-byte header record that the
    // other tests also rely on.
    EXPECT_EQ(expected.size(), 292u);
    EXPECT_EQ(bytes_of("app.bin"), expected);
}

TEST_F(link_fixture, empty_folder_appends_twelve_bytes)
{
    // An entry ending in a slash stands for a folder, here one with nothing in it.
    make_tree(dir.path(), {{"site/", ""}});

    run_result result = link({"site", "app.bin"});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.lines(), with_banner({}));
    // With no headers and no content area, only the count, archive_length and archive_magic words
    // of the layout above are left, at 4 bytes each.
    EXPECT_EQ(bytes_of("app.bin"), std::string("\0\0\0\0\x04\0\0\0\xfa\x0c\0\0", 12));
}

// Describes one linker run that must succeed. It holds the tree to build, the scan folder
// argument, the progress lines expected after the banner, and the documents whose archive is
// expected after BEFORE.
struct archive_case {
    const char* name;
    std::vector<tree_entry> tree;
    std::string scan_folder;
    std::vector<std::string> progress;
    std::vector<expected_document> documents;
};

// Lets googletest print a case by its name alone, so a failing case does not dump its trees and
// large contents.
void PrintTo(const archive_case& c, std::ostream* out)
{
    *out << c.name;
}

// Joins the fixture with the parameter, so TEST_P runs each archive_case with its own
// link_fixture.
class archive_layout : public link_fixture, public testing::WithParamInterface<archive_case> {};

TEST_P(archive_layout, appends_headers_and_contents_in_walk_order)
{
    const archive_case& c = GetParam();
    make_tree(dir.path(), c.tree);
    // The target already holds bytes, so only a run that appends, and does not rewrite, can pass.
    write_file(dir / "app.bin", BEFORE);

    run_result result = link({c.scan_folder, "app.bin"});

    // The linker's output is printed on failure to show where the run stopped.
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(result.lines(), with_banner(c.progress));
    std::string expected = BEFORE + archive_bytes(c.documents);
    // Of the cases below, only gathered_and_mapped_copy_edges passes this bound, with 1872864
    // bytes of content.
    if (expected.size() > 100000) {
        // Compared whole, so a failure does not print a diff of megabytes.
        EXPECT_TRUE(bytes_of("app.bin") == expected);
    } else {
        EXPECT_EQ(bytes_of("app.bin"), expected);
    }
}

// The failing cases use one more character, which the linker rejects as longer than MAX_HTTP_PATH.
const std::string NAME_49(49, 'n'); // with its slash, an HTTP path of exactly 50 characters

// Empty files and folders get progress lines too. Offsets 0, 10, 10 show that an empty document
// takes the offset where the next one begins. The img document sits between a.html and z.js. A
// trailing slash in the scan folder doubles the separator in the file path only. Names without a
// known suffix get the type unknown. In the gathered case, 256 KiB is 262144 bytes: a and b gather
// 200000, c would make 300000 so the buffer goes out first, and d, e and f sit just under, at and
// over a limit.
INSTANTIATE_TEST_SUITE_P(
    cases, archive_layout,
    testing::Values(
        archive_case{"only_empty_subfolders",
                     {{"site/a/", ""}, {"site/b/c/", ""}},
                     "site",
                     {"item: site/a /a", "item: site/b /b", "item: site/b/c /b/c"},
                     {}},
        archive_case{"one_small_document", {{"site/note", "hello"}}, "site", {"item: site/note /note"},
                     {{"/note", "unknown", "hello"}}},
        archive_case{"sizes_ten_zero_five_take_offsets_zero_ten_ten",
                     {{"site/a.html", "0123456789"}, {"site/b.css", ""}, {"site/c.js", "abcde"}},
                     "site",
                     {"item: site/a.html /a.html", "item: site/b.css /b.css", "item: site/c.js /c.js"},
                     {{"/a.html", "text/html", "0123456789"}, {"/b.css", "text/css", ""},
                      {"/c.js", "text/javascript", "abcde"}}},
        archive_case{"subfolder_documents_stand_in_its_place",
                     {{"site/a.html", "A"}, {"site/img/logo.gif", "GIF"}, {"site/z.js", "Z"}},
                     "site",
                     {"item: site/a.html /a.html", "item: site/img /img", "item: site/img/logo.gif /img/logo.gif",
                      "item: site/z.js /z.js"},
                     {{"/a.html", "text/html", "A"}, {"/img/logo.gif", "image/gif", "GIF"},
                      {"/z.js", "text/javascript", "Z"}}},
        archive_case{"trailing_separator_doubles_only_the_file_path",
                     {{"site/index.html", "x"}},
                     "site/",
                     {"item: site//index.html /index.html"},
                     {{"/index.html", "text/html", "x"}}},
        archive_case{"http_path_of_fifty_characters_fills_its_field",
                     {{"site/" + NAME_49, "full"}},
                     "site",
                     {"item: site/" + NAME_49 + " /" + NAME_49},
                     {{"/" + NAME_49, "unknown", "full"}}},
        archive_case{"space_in_a_name_stays_a_space",
                     {{"site/my page.htm", "p"}},
                     "site",
                     {"item: site/my page.htm /my page.htm"},
                     {{"/my page.htm", "text/html", "p"}}},
        archive_case{"copy_chunk_edges",
                     {{"site/a", pattern(1024, 1)}, {"site/b", pattern(1025, 2)}, {"site/c", pattern(3000, 3)}},
                     "site",
                     {"item: site/a /a", "item: site/b /b", "item: site/c /c"},
                     {{"/a", "unknown", pattern(1024, 1)},
                      {"/b", "unknown", pattern(1025, 2)},
                      {"/c", "unknown", pattern(3000, 3)}}},
        // Small documents gather in a buffer of 256 KiB that is written out
        // when the next does not fit; larger ones are copied from a map in
        // 1 MiB steps.
        archive_case{"gathered_and_mapped_copy_edges",
                     {{"site/a", pattern(100000, 4)},
                      {"site/b", pattern(100000, 5)},
                      {"site/c", pattern(100000, 6)},
                      {"site/d", pattern(262143, 7)},
                      {"site/e", pattern(262144, 8)},
                      {"site/f", pattern(1048577, 9)}},
                     "site",
                     {"item: site/a /a", "item: site/b /b", "item: site/c /c", "item: site/d /d", "item: site/e /e",
                      "item: site/f /f"},
                     {{"/a", "unknown", pattern(100000, 4)},
                      {"/b", "unknown", pattern(100000, 5)},
                      {"/c", "unknown", pattern(100000, 6)},
                      {"/d", "unknown", pattern(262143, 7)},
                      {"/e", "unknown", pattern(262144, 8)},
                      {"/f", "unknown", pattern(1048577, 9)}}}),
    [](const testing::TestParamInfo<archive_case>& info) { return std::string(info.param.name); });

// An archive already at the end of the target does not change the second run, which appends the
// same bytes again.
TEST_F(link_fixture, second_run_appends_a_second_archive_after_the_first)
{
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}, {"site/app.css", "p{}"}});
    write_file(dir / "app.bin", BEFORE);

    EXPECT_EQ(link({"site", "app.bin"}).exit_status, 0);
    EXPECT_EQ(link({"site", "app.bin"}).exit_status, 0);

    // app.css sorts before index.html, so it is the first header.
    std::string archive = archive_bytes({{"/app.css", "text/css", "p{}"}, {"/index.html", "text/html", "<p>hi</p>"}});
    EXPECT_EQ(bytes_of("app.bin"), BEFORE + archive + archive);
}

// Builds an empty site folder holding count empty files. Four zero-padded digits keep name order
// equal to number order, so d1022 is the last of 1023 names.
std::vector<tree_entry> numbered_documents(int count)
{
    std::vector<tree_entry> tree{{"site/", ""}};
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "site/d%04d", i);
        tree.push_back({name, ""});
    }
    return tree;
}

TEST_F(link_fixture, accepts_the_largest_number_of_documents)
{
    make_tree(dir.path(), numbered_documents(1023));

    run_result result = link({"site", "app.bin"});

    EXPECT_EQ(result.exit_status, 0);
    std::string target = bytes_of("app.bin");
    // Every file is empty, so the archive is the 12 bytes of the three words plus 80 bytes per
    // header, with no content area.
    ASSERT_EQ(target.size(), 12u + 80u * 1023u);
    EXPECT_EQ(target.substr(0, 4), le32(1023));
    // The last header starts after the 4-byte count and 1022 headers. Its content offset is 0
    // because no earlier document has any bytes.
    EXPECT_EQ(target.substr(4 + 80 * 1022, 80), header_record("/d1022", "unknown", 0, 0));
}

// Any number of arguments other than two ends the run with status 0, after the banner and a usage
// line.
TEST_F(link_fixture, wrong_argument_counts_print_usage_and_touch_nothing)
{
    make_tree(dir.path(), {{"site/index.html", "x"}});
    const std::vector<std::vector<std::string>> calls = {{}, {"site"}, {"site", "app.bin", "extra"}};
    for (const std::vector<std::string>& args : calls) {
        run_result result = link(args);

        EXPECT_EQ(result.exit_status, 0);
        ASSERT_EQ(result.lines().size(), 2u) << result.out;
        EXPECT_EQ(result.lines()[0], "Quillmar Linker");
        // The usage line names the program as it was started, so the expected line is built from
        // the last element of the command that starts the linker.
        std::string expected_usage = "usage: " + linker_command().back() + " [scan folder] [target file]";
        if (linker_is_native()) {
            EXPECT_EQ(result.lines()[1], expected_usage);
        } else if (linker_is_windows()) {
            // Windows hands over the program's full path in its own spelling,
            // such as Z:\work\build\quillmar-link.exe under Wine.
            const std::string usage = result.lines()[1];
            const std::string tail = "\\quillmar-link.exe [scan folder] [target file]";
            EXPECT_EQ(usage.rfind("usage: ", 0), 0u) << usage;
            ASSERT_GE(usage.size(), tail.size()) << usage;
            EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail) << usage;
            // No forward slash may appear anywhere on the line, so the whole path must be in
            // Windows spelling.
            EXPECT_EQ(usage.find('/'), std::string::npos) << usage;
        } else {
            // Another platform hands over its own spelling of the program's name.
            EXPECT_EQ(result.lines()[1].rfind("usage: ", 0), 0u);
            EXPECT_NE(result.lines()[1].find(" [scan folder] [target file]"), std::string::npos);
        }
        // A usage run writes nothing, so no target may appear.
        EXPECT_FALSE(file_exists(dir / "app.bin"));
    }
}

// Describes one run that must fail, with the lines expected after the banner whichever target is
// named.
struct failure_case {
    const char* name;
    std::vector<tree_entry> tree;
    std::string scan_folder;
    std::vector<std::string> output; // after the banner
};

void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.name;
}

class failing_run : public link_fixture, public testing::WithParamInterface<failure_case> {};

// Whatever ends a run early, the target is left exactly as it was, and a
// target that the run created is gone again.
TEST_P(failing_run, reports_and_leaves_the_target_as_it_was)
{
    const failure_case& c = GetParam();
    make_tree(dir.path(), c.tree);
    write_file(dir / "app.bin", BEFORE);

    // Each case runs twice: once appending to a target that holds BEFORE, and once naming a target
    // that does not exist yet. Both runs must print the same lines.
    run_result existing = link({c.scan_folder, "app.bin"});
    run_result created = link({c.scan_folder, "new.bin"});

    EXPECT_EQ(existing.exit_status, 1);
    EXPECT_EQ(existing.lines(), with_banner(c.output));
    EXPECT_EQ(bytes_of("app.bin"), BEFORE);
    EXPECT_EQ(created.exit_status, 1);
    EXPECT_EQ(created.lines(), with_banner(c.output));
    EXPECT_FALSE(file_exists(dir / "new.bin"));
}

// With its slash this gives an HTTP path of 51 characters, one over the linker's limit.
const std::string NAME_50(50, 'n');
// This is 5 + 200 + 1 + 40 = 246 characters. Adding /index.html makes 257, and the cut at 254
// falls after /index.h, leaving a path to no file.
const std::string LONG_FOLDER = "site/" + std::string(200, 'f') + "/" + std::string(40, 'g');
// 240 characters: with its slash, a 13-character name fills the 254 that a path text holds.
const std::string FULL_FOLDER = "site/" + std::string(200, 'f') + "/" + std::string(34, 'g');
// LONG_NAME begins with these 13 characters, so the second path, cut at 254, reads
// FULL_FOLDER/abcdefghijklm, the first document's path.
const std::string SHORT_NAME = "abcdefghijklm";
const std::string LONG_NAME = "abcdefghijklmnopqrstuvwxyz0123456789.html";

// Progress lines show the file path already cut while the HTTP path stays whole. A folder's own
// HTTP path is checked even when it holds nothing. In the 51-character case a.html is listed
// before the run stops, yet the target must still be unchanged.
INSTANTIATE_TEST_SUITE_P(
    cases, failing_run,
    testing::Values(
        failure_case{"missing_scan_folder", {}, "nowhere", {"cannopt access folder"}},
        failure_case{"scan_folder_is_a_file", {{"page.html", "x"}}, "page.html", {"cannopt access folder"}},
        failure_case{"scan_folder_is_empty_text", {}, "", {"cannopt access folder"}},
        failure_case{"http_path_of_fifty_one_characters",
                     {{"site/a.html", "a"}, {"site/" + NAME_50, "b"}},
                     "site",
                     {"item: site/a.html /a.html", "item: site/" + NAME_50 + " /" + NAME_50,
                      "this path is longer than MAX_HTTP_PATH"}},
        failure_case{"empty_folder_with_a_long_http_path",
                     {{"site/" + NAME_50 + "/", ""}},
                     "site",
                     {"item: site/" + NAME_50 + " /" + NAME_50, "this path is longer than MAX_HTTP_PATH"}},
        failure_case{"file_path_cut_at_254_characters_names_nothing",
                     {{LONG_FOLDER + "/index.html", "x"}},
                     LONG_FOLDER,
                     {"item: " + (LONG_FOLDER + "/index.html").substr(0, 254) + " /index.html",
                      "cannot stat item"}},
        // Cut, the second path would name the first document and link its bytes.
        failure_case{"file_path_cut_to_the_name_of_another_file",
                     {{FULL_FOLDER + "/" + SHORT_NAME, "first"}, {FULL_FOLDER + "/" + LONG_NAME, "second"}},
                     FULL_FOLDER,
                     {"item: " + FULL_FOLDER + "/" + SHORT_NAME + " /" + SHORT_NAME,
                      "item: " + (FULL_FOLDER + "/" + LONG_NAME).substr(0, 254) + " /" + LONG_NAME,
                      "cannot stat item"}}),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

// The 1024th entry ends the run whether it is a document or a folder. Its progress line is
// printed, then the limit message, and the target keeps only BEFORE.
TEST_F(link_fixture, document_past_the_limit_ends_the_run_before_its_header)
{
    std::vector<tree_entry> too_many_documents = numbered_documents(1024);
    std::vector<tree_entry> documents_then_folder = numbered_documents(1023);
    documents_then_folder.push_back({"site/zz/", ""});
    const std::vector<std::pair<std::vector<tree_entry>, std::string>> cases = {
        {too_many_documents, "item: site/d1023 /d1023"}, {documents_then_folder, "item: site/zz /zz"}};

    for (const auto& [tree, last_progress] : cases) {
        // Each case gets a fresh folder, so the second tree is not built over the first.
        temp_dir root;
        make_tree(root.path(), tree);
        write_file(root / "app.bin", BEFORE);

        run_result result = run_linker({"site", "app.bin"}, {root.path()});

        EXPECT_EQ(result.exit_status, 1);
        std::vector<std::string> lines = result.lines();
        // The expected lines are the banner, 1024 progress lines and the limit message, so
        // lines[1024] is the last progress line.
        ASSERT_EQ(lines.size(), 1u + 1024u + 1u);
        EXPECT_EQ(lines[1024], last_progress);
        EXPECT_EQ(lines.back(), "max amount of documents reached.");
        EXPECT_EQ(read_file(root / "app.bin"), BEFORE);
    }
}

TEST_F(link_fixture, target_that_cannot_be_opened_shows_the_message_box_and_the_reason)
{
    make_tree(dir.path(), {{"site/index.html", "x"}, {"folder/", ""}});
    // A program that is running cannot be written to. It runs until the
    // test ends (and kills it), however slowly the linker starts: the
    // Windows build's runs under an emulated Wine can take minutes.
    write_file(dir / "running", read_file("/bin/sleep"));
    ASSERT_EQ(chmod((dir / "running").c_str(), 0755), 0);
    child_process running({dir / "running", "3600"});
    // Once it has started (the deadline only guards against a hang).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Until the child has called exec, /proc/<pid>/exe still names the program that forked it, and
    // the copy is not yet busy. The loop waits until the link names the copy itself.
    for (char exe[256] = {}; std::string(exe) != dir / "running";) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program never started";
        ssize_t length = readlink(("/proc/" + std::to_string(running.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
        // readlink does not end its text with a NUL, so one is added here. A failed call returns
        // -1, which leaves an empty text, and the loop tries again.
        exe[length < 0 ? 0 : length] = '\0';
    }
    struct refused_target {
        std::string path;
        std::string reason;
    };
    // Each reason is the system's error text for one way the open fails: a missing parent folder,
    // a folder, and the file of a running program.
    const std::vector<refused_target> targets = {{"missing/app.bin", "No such file or directory"},
                                                 {"folder", "Is a directory"},
                                                 {"running", "Text file busy"}};
    for (const refused_target& target : targets) {
        SCOPED_TRACE(target.path);
        run_result result = link({"site", target.path});

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.lines(), with_banner({}));
        // The box and the path with the system's reason go to standard error. Their text is
        // compared only for the native build.
        if (linker_is_native()) {
            EXPECT_EQ(result.err, "+--------------------------+\n"
                                  "| error                    |\n"
                                  "| cannot open target file. |\n"
                                  "|                   [ OK ] |\n"
                                  "+--------------------------+\n" +
                                      target.path + ": " + target.reason + "\n");
        }
    }
    // The linker does not create a target's missing parent folder.
    EXPECT_FALSE(file_exists(dir / "missing"));
}

} // namespace
