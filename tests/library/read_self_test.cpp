// The example a server author copies: a program that reads the archive
// linked onto its own executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

TEST(ReadSelfTest, ReadsTheArchiveLinkedOntoItsOwnExecutable)
{
    temp_dir temp;
    const std::string program = temp / "read-self";
    std::filesystem::copy_file(QUILLMAR_READ_SELF, program);

    run_result bare = run(program, {});
    EXPECT_EQ(bare.exit_status, 1);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(bare.err.rfind("read-self: " + program + ": no archive magic at the end: position ", 0), 0u)
        << bare.err;

    const std::string big = pattern(70000, 3);
    make_tree(temp / "site", {{"index.html", "<p>one file</p>\n"}, {"img/big picture.gif", big}});
    ASSERT_NO_FATAL_FAILURE(link_tree(temp / "site", program));

    run_result listed = run(program, {});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_EQ(listed.out, "/img/big picture.gif image/gif 70000\n/index.html text/html 16\n");
    run_result picture = run(program, {"/img/big picture.gif"});
    EXPECT_EQ(picture.exit_status, 0) << picture.err;
    EXPECT_EQ(picture.out, big);
    run_result missing = run(program, {"/img"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "read-self: no document /img\n");
}

} // namespace
