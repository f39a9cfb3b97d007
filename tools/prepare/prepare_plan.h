#pragma once

// What quillmar-prepare decides without touching the file system: its
// command line, which files stay out of the stage, when a compressed twin is
// worth keeping, and how the stage fits the linker's limits.

#include <cstdint>
#include <string>
#include <vector>

#include <quillmar/format.h>

// min_gain and twin_worth_keeping: the threshold the server shares.
#include "compression_gain.h"

struct prepare_options {
    std::string source;
    std::string stage;
    min_gain gain;
    bool keep_maps = false;
    bool dot_files = false;
    std::vector<std::string> excludes;
};

// Parses "PERCENT" or "PERCENT,BYTES" (PERCENT from 0 to 99); false if the
// text is neither.
bool parse_min_gain(const std::string& text, min_gain* gain);

// Parses the arguments after the program's name. Returns "" and fills
// options, or the reason the command line is wrong.
std::string parse_prepare_options(const std::vector<std::string>& arguments, prepare_options* options);

// Why the file or folder at `relative` (its path below SOURCE, with '/'
// between names and none in front) stays out of the stage, or "" if it goes
// in. A folder left out takes everything in it along.
std::string left_out_reason(const std::string& relative, bool is_folder, const prepare_options& options);

// The linker's limits on what it links from one folder.
constexpr size_t LINK_MAX_HTTP_PATH = QUILLMAR_HTTP_PATH_SIZE;         // bytes of an HTTP path
constexpr size_t LINK_MAX_FILE_PATH = 254;                             // the folder's text and the HTTP path
constexpr size_t LINK_MAX_DOCUMENTS = QUILLMAR_MAX_DOCUMENTS;          // documents in one archive
constexpr uint64_t LINK_MAX_TOTAL = QUILLMAR_MAX_CONTENT_BYTES - 1;    // bytes of all documents together

// One document of the stage as the linker will see it.
struct staged_document {
    std::string http_path; // "/assets/app.js", as the linker forms it
    uint64_t size = 0;
    bool twin = false;
    uint64_t saving = 0; // bytes a twin saves over its original
    bool dropped = false;
};

// Checks the originals (twin == false) against the linker's limits when
// linked from a folder named by `stage_text`, the folder's path as the
// linker is given it. Returns one message per fault, naming the path at
// fault; empty when the originals fit.
std::vector<std::string> check_originals(const std::vector<staged_document>& documents, const std::string& stage_text);

// Marks the twins that cannot go in as dropped: those whose paths would be
// too long, then, while there are too many documents or bytes, those that
// save least. Returns a note for each reason twins were dropped. Call once
// check_originals has found nothing.
std::vector<std::string> drop_twins_to_fit(std::vector<staged_document>& documents, const std::string& stage_text);
