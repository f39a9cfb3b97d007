// quillmar-prepare's decisions: its command line, what stays out, when a
// twin is kept, and how a stage is fitted to the linker's limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prepare_plan.h"

namespace {

// Options may come before the two positional arguments, in the spaced or the = form. An empty
// return means success, and repeated --exclude values collect in order.
TEST(prepare_plan, CommandLines)
{
    prepare_options options;
    EXPECT_EQ(parse_prepare_options({"--keep-maps", "--exclude", "*.psd", "--exclude=a/*", "--min-gain", "20,100",
                                     "--dot-files", "dist", "stage"},
                                    &options),
              "");
    EXPECT_EQ(options.source, "dist");
    EXPECT_EQ(options.stage, "stage");
    EXPECT_TRUE(options.keep_maps);
    EXPECT_TRUE(options.dot_files);
    EXPECT_EQ(options.excludes, (std::vector<std::string>{"*.psd", "a/*"}));
    EXPECT_EQ(options.gain.percent, 20u);
    EXPECT_EQ(options.gain.bytes, 100u);

    prepare_options plain;
    // The -- ends the options, so -dist is taken as SOURCE. Without --min-gain the gain defaults
    // to 10 percent and 64 bytes.
    EXPECT_EQ(parse_prepare_options({"--", "-dist", "stage"}, &plain), "");
    EXPECT_EQ(plain.source, "-dist");
    EXPECT_EQ(plain.gain.percent, 10u);
    EXPECT_EQ(plain.gain.bytes, 64u);

    struct row {
        std::vector<std::string> arguments;
        const char* fault;
    };
    // Each failure returns a message instead of an empty text. PERCENT must be 0 to 99 and a comma
    // must be followed by BYTES, so '100', '10,' and '-1' are refused with the value quoted.
    const std::vector<row> wrong = {
        {{"dist"}, "SOURCE and STAGE are needed"},
        {{"a", "b", "c"}, "too many arguments"},
        {{"--fast", "a", "b"}, "unknown option --fast"},
        {{"a", "b", "--exclude"}, "option --exclude needs a value"},
        {{"--exclude=", "a", "b"}, "option --exclude needs a pattern"},
        {{"--keep-maps=yes", "a", "b"}, "option --keep-maps takes no value"},
        {{"--min-gain", "100", "a", "b"}, "--min-gain takes PERCENT (0 to 99) or PERCENT,BYTES, not '100'"},
        {{"--min-gain=10,", "a", "b"}, "--min-gain takes PERCENT (0 to 99) or PERCENT,BYTES, not '10,'"},
        {{"--min-gain=-1", "a", "b"}, "--min-gain takes PERCENT (0 to 99) or PERCENT,BYTES, not '-1'"},
        {{"", "b"}, "SOURCE and STAGE cannot be empty"},
    };
    for (const row& case_ : wrong) {
        prepare_options ignored;
        // Streams the first argument so a failing row can be told apart from the others.
        EXPECT_EQ(parse_prepare_options(case_.arguments, &ignored), case_.fault) << case_.arguments[0];
    }
}

TEST(prepare_plan, WhatStaysOutAndWhy)
{
    // The defaults leave out maps and dot-files, while keeping lets both in and adds three exclude
    // patterns.
    prepare_options defaults;
    prepare_options keeping;
    keeping.keep_maps = true;
    keeping.dot_files = true;
    keeping.excludes = {"*.psd", "drafts/*.html", "private"};
    struct row {
        const char* relative;
        bool folder;
        const char* by_default;
        const char* when_kept;
    };
    // An empty reason means the entry stays in. Only a file ending in .map counts as a source map.
    // A top-level .well-known and what it holds are spared the dot rules, but one in a subfolder
    // is not. Litter stays out even with both options on. A pattern without a slash caught
    // art/cover.psd in a subfolder, while one with a slash is matched against the relative path.
    const std::vector<row> rows = {
        {"index.html", false, "", ""},
        {"assets/app.js.map", false, "source map", ""},
        {"assets/map", false, "", ""},
        {"a.map", true, "", ""}, // a folder named like a map
        {".env", false, "dot-file", ""},
        {"assets/.cache", true, "dot-folder", ""},
        {".well-known", true, "", ""},
        {".well-known/security.txt", false, "", ""},
        {".well-known/.hidden", false, "", ""},
        {"sub/.well-known", true, "dot-folder", ""},
        {".DS_Store", false, "editor or system litter", "editor or system litter"},
        {"img/Thumbs.db", false, "editor or system litter", "editor or system litter"},
        {"desktop.ini", false, "editor or system litter", "editor or system litter"},
        {"index.html~", false, "editor or system litter", "editor or system litter"},
        {"css/.site.css.swp", false, "editor or system litter", "editor or system litter"},
        {"swp", false, "", ""},
        {"art/cover.psd", false, "", "--exclude *.psd"},
        {"drafts/a.html", false, "", "--exclude drafts/*.html"},
        {"drafts/old/a.html", false, "", ""}, // '*' stops at '/' in a path pattern
        {"private", true, "", "--exclude private"},
    };
    for (const row& case_ : rows) {
        EXPECT_EQ(left_out_reason(case_.relative, case_.folder, defaults), case_.by_default) << case_.relative;
        EXPECT_EQ(left_out_reason(case_.relative, case_.folder, keeping), case_.when_kept) << case_.relative;
    }
}

TEST(prepare_plan, TwinsAreKeptWhenTheySaveBothThePercentAndTheBytes)
{
    struct row {
        uint64_t raw;
        uint64_t twin;
        min_gain gain;
        bool kept;
    };
    // A twin is kept only when raw minus twin reaches both limits, each counted inclusively. 1000
    // to 900 saves 100 bytes, exactly 10 percent and over 64. 1000 to 901 saves 99, under the 100
    // that 10 percent needs. A saving of zero is refused even with both limits at zero.
    const std::vector<row> rows = {
        {1000, 900, {10, 64}, true},   // exactly 10% and 100 bytes
        {1000, 901, {10, 64}, false},  // just under 10%
        {100, 30, {10, 64}, true},     // 70 bytes
        {100, 37, {10, 64}, false},    // 63 bytes
        {20, 5, {10, 64}, false},      // a tiny file never gains 64 bytes
        {3000, 3005, {10, 64}, false}, // larger than the original
        {100, 99, {0, 1}, true},
        {100, 100, {0, 0}, false},     // the same size is no gain
    };
    for (const row& case_ : rows) {
        EXPECT_EQ(twin_worth_keeping(case_.raw, case_.twin, case_.gain), case_.kept) << case_.raw << " " << case_.twin;
    }
}

// Builds an original in the form check_originals and drop_twins_to_fit take: not a twin, with no
// saving, and size 1 unless given.
staged_document original(const std::string& path, uint64_t size = 1)
{
    return {path, size, false, 0, false};
}

// Builds a twin with the size it takes and the bytes it saves. drop_twins_to_fit drops twins in
// order of that saving.
staged_document twin(const std::string& path, uint64_t size, uint64_t saving)
{
    return {path, size, true, saving, false};
}

TEST(prepare_plan, OriginalsBeyondTheLinkersLimitsAreNamed)
{
    // A 50-character HTTP path is the most that passes. A 51-character path is named with its
    // length.
    const std::string fifty = "/" + std::string(49, 'a');
    const std::string fifty_one = "/" + std::string(50, 'a');
    EXPECT_TRUE(check_originals({original(fifty)}, "stage").empty());
    EXPECT_EQ(check_originals({original(fifty_one)}, "stage"),
              std::vector<std::string>{fifty_one + ": its HTTP path is 51 characters long; the linker takes at most 50"});

    // The stage's text counts: 204 + 50 characters is the most.
    const std::string stage_204(204, 's');
    EXPECT_TRUE(check_originals({original(fifty)}, stage_204).empty());
    // One more stage character makes 255, and the message names the stage text.
    EXPECT_EQ(check_originals({original(fifty)}, stage_204 + "s"),
              std::vector<std::string>{fifty + ": its path under " + stage_204 +
                                       "s is 255 characters long; the linker takes at most 254 (a shorter STAGE helps)"});

    // 1023 originals pass, and the 1024th brings the count message.
    std::vector<staged_document> many(1023, original("/a"));
    EXPECT_TRUE(check_originals(many, "stage").empty());
    many.push_back(original("/b"));
    EXPECT_EQ(check_originals(many, "stage"),
              std::vector<std::string>{"SOURCE holds 1024 documents; the linker takes at most 1023"});

    // 2147483647 bytes is 2^31 − 1 and passes. One byte more reaches 2147483648, which is refused
    // because the total must stay under 2 GiB.
    EXPECT_TRUE(check_originals({original("/a", 2147483647u)}, "stage").empty());
    EXPECT_EQ(check_originals({original("/a", 2147483647u), original("/b", 1)}, "stage"),
              std::vector<std::string>{
                  "SOURCE's documents hold 2147483648 bytes; the linker takes less than 2 GiB (2147483648 bytes)"});
    // Twins are not the originals' fault.
    EXPECT_TRUE(check_originals({twin("/" + std::string(60, 't'), 1, 1)}, "stage").empty());
}

TEST(prepare_plan, TwinsThatDoNotFitAreDroppedLeastSavingFirst)
{
    // '/' plus 46 characters plus .br is 50 characters and fits, and an empty list means nothing
    // was dropped. One more character before .gz makes 51, so that twin is marked dropped with a
    // message.
    const std::string forty_seven = "/" + std::string(46, 'a');
    std::vector<staged_document> fitting = {original(forty_seven), twin(forty_seven + ".br", 1, 10)};
    EXPECT_TRUE(drop_twins_to_fit(fitting, "stage").empty());
    EXPECT_FALSE(fitting[1].dropped);
    const std::string forty_eight = forty_seven + "a";
    std::vector<staged_document> documents = {original(forty_eight), twin(forty_eight + ".gz", 1, 10)};
    EXPECT_EQ(drop_twins_to_fit(documents, "stage"),
              std::vector<std::string>{forty_eight + ".gz not written: its HTTP path would be longer than 50 characters"});
    EXPECT_TRUE(documents[1].dropped);
    // Under a long STAGE text, the file path is what is too long.
    std::vector<staged_document> deep = {original(forty_seven), twin(forty_seven + ".br", 1, 10)};
    // 205 stage characters plus a 50-character twin path is 255, over the 254 limit.
    EXPECT_EQ(drop_twins_to_fit(deep, std::string(205, 's')),
              std::vector<std::string>{forty_seven + ".br not written: its path under " + std::string(205, 's') +
                                       " would be longer than 254 characters"});

    // 1021 originals and four twins: the two that save least go.
    std::vector<staged_document> full(1021, original("/a"));
    full.push_back(twin("/a.br", 1, 50));
    full.push_back(twin("/b.br", 1, 5));
    full.push_back(twin("/c.br", 1, 500));
    full.push_back(twin("/d.br", 1, 5));
    // 1021 + 4 is 1025 documents, two over 1023. b and d save 5 each, the least, so those two go
    // while a and c stay.
    EXPECT_EQ(drop_twins_to_fit(full, "stage"),
              std::vector<std::string>{
                  "2 twins not written, those that save least: the linker takes at most 1023 documents"});
    EXPECT_FALSE(full[1021].dropped);
    EXPECT_TRUE(full[1022].dropped);
    EXPECT_FALSE(full[1023].dropped);
    EXPECT_TRUE(full[1024].dropped);

    // 2000000000 + 100000000 + 100000000 = 2200000000, which is over 2147483648. Dropping a.gz,
    // which saves less, leaves 2100000000, under the limit, so a.br stays.
    std::vector<staged_document> large = {original("/a", 2000000000u), twin("/a.br", 100000000, 1900000000u),
                                          twin("/a.gz", 100000000, 1800000000u)};
    EXPECT_EQ(drop_twins_to_fit(large, "stage"),
              std::vector<std::string>{"1 twins not written, those that save least: the linker takes less than 2 GiB"});
    EXPECT_FALSE(large[1].dropped);
    EXPECT_TRUE(large[2].dropped);
}

} // namespace
