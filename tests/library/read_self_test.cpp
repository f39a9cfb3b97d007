// The example a server author copies: a program that reads the archive
// linked onto its own executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

TEST(read_self, ReadsTheArchiveLinkedOntoItsOwnExecutable)
{
    temp_dir temp;
    const std::string program = temp / "read-self";
    // Works on a copy, so the link below leaves the built program unchanged.
    std::filesystem::copy_file(QUILLMAR_READ_SELF, program);

    run_result bare = run(program, {});
    EXPECT_EQ(bare.exit_status, 1);
    EXPECT_EQ(bare.out, "");
    // A prefix check, since the message goes on with a position.
    EXPECT_EQ(bare.err.rfind("read-self: " + program + ": no archive magic at the end: position ", 0), 0u)
        << bare.err;

    // 70000 bytes, so the page is served through more than one read.
    const std::string big = pattern(70000, 3);
    make_tree(temp / "site", {{"index.html", "<p>one file</p>\n"}, {"img/big picture.gif", big}});
    ASSERT_NO_FATAL_FAILURE(link_tree(temp / "site", program));

    run_result listed = run(program, {});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    // Listed in path order with sizes in bytes: "<p>one file</p>\n" is 3+8+4+1 = 16.
    EXPECT_EQ(listed.out, "/img/big picture.gif image/gif 70000\n/index.html text/html 16\n");
    run_result picture = run(program, {"/img/big picture.gif"});
    EXPECT_EQ(picture.exit_status, 0) << picture.err;
    EXPECT_EQ(picture.out, big);
    // "/img" is a folder, not a document, so the lookup fails with exit 1.
    run_result missing = run(program, {"/img"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "read-self: no document /img\n");
}

// What quillmar_add_site does for an ELF program, by hand: the archive goes
// into a non-allocated section, which strip keeps.
TEST(read_self, ReadsItsSiteFromASectionThatSurvivesStrip)
{
    temp_dir temp;
    make_tree(temp / "site", {{"index.html", "<p>in a section</p>\n"}});
    const std::string site_archive = temp / "site.qar";
    ASSERT_NO_FATAL_FAILURE(link_tree(temp / "site", site_archive));
    const std::string program = temp / "read-self";
    // objcopy writes a copy of read-self with the archive as section .qsite, and strip then runs
    // on that copy.
    run_result carried = run("objcopy", {"--add-section", ".qsite=" + site_archive, QUILLMAR_READ_SELF, program});
    ASSERT_EQ(carried.exit_status, 0) << carried.err;
    run_result stripped = run("strip", {program});
    ASSERT_EQ(stripped.exit_status, 0) << stripped.err;

    run_result page = run(program, {"/index.html"});
    EXPECT_EQ(page.exit_status, 0) << page.err;
    EXPECT_EQ(page.out, "<p>in a section</p>\n");
    run_result list = run(QUILLMAR_INSPECT, {"list", program});
    EXPECT_EQ(list.exit_status, 0) << list.err;
    // The 20 bytes are "<p>in a section</p>\n": 3+12+4+1.
    EXPECT_NE(list.out.find("total: 1 document, 20 bytes (in section .qsite)\n"), std::string::npos) << list.out;
}

} // namespace
