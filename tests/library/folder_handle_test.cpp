// A folder opened with quillmar_open_folder against the archive the real
// quillmar-link makes of it, compared from C by folder-compare.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

TEST(folder_handle, MatchesTheLinkedArchiveOfTheSameFolder)
{
    temp_dir temp;
    // Index pages at every level; "a" before "a-b.html" within the folder,
    // though "/a-b.html" sorts before "/a/..." as a whole path; twins of a
    // page and of a nested script, one without its original; a dot-file and
    // a dot-folder; the site rules' files; a type only the served guess
    // knows, one in upper case, one from a dot in a folder's name; an empty
    // file and one that spans several reads.
    make_tree(temp.path(), {
                               {"site/index.html", "<h1>home</h1>"},
                               {"site/index.html.br", pattern(40, 1)},
                               {"site/index.html.gz", pattern(50, 2)},
                               {"site/a/index.html", "<p>a</p>"},
                               {"site/a-b.html", "a-b"},
                               {"site/a/deeper/index.htm", "deep"},
                               {"site/a/deeper/app.js", pattern(5000, 3)},
                               {"site/a/deeper/app.js.gz", pattern(900, 4)},
                               {"site/orphan.css.br", pattern(10, 5)},
                               {"site/_headers", "/*\n  X-Frame-Options: DENY\n"},
                               {"site/_redirects", "/old /new 301\n"},
                               {"site/.hidden", "dot"},
                               {"site/.well-known/security.txt", "Contact: x"},
                               {"site/LOUD.HTML", "<p>loud</p>"},
                               {"site/v1.0/readme", "dotted folder"},
                               {"site/logo.png", pattern(3000, 6)},
                               {"site/empty.txt", ""},
                               {"site/empty/", ""},
                           });
    // A link to a file inside the folder is followed, as the linker follows it.
    fs::create_symlink("../index.html", temp / "site/a/home.html");
    const std::string target = temp / "site.qar";
    link_tree(temp / "site", target);

    run_result result = run(QUILLMAR_FOLDER_COMPARE, {temp / "site", target});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "same 18 documents\n");
}

} // namespace
