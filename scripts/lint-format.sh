#!/usr/bin/env bash
# The archive's layout is defined once, in library/format/quillmar/format.h:
# no other source may spell the magic or give a header field's offset or
# size a number of its own. The test bytes (tests/support/archive_bytes.cpp)
# are the independent check of that definition, so they must not include it;
# tests (tests/, library/tests/) may spell the magic in the texts and bytes
# they expect.
set -euo pipefail
cd "$(dirname "$0")/.."

definition=library/format/quillmar/format.h
status=0

sources=$(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' '*.inc' '*.cmake' 'CMakeLists.txt' \
    | grep -v -e "^$definition\$" -e '^tests/' -e '^library/tests/' -e '^examples/site/')

# The magic as a number, in hexadecimal, or as its little-endian bytes.
# shellcheck disable=SC2086 # one file name per word
if found=$(grep -n -i -E '\b3322u?\b|0x0*cfa\b|0xfa, *0x0c' $sources); then
    echo "the archive magic is defined again outside $definition:" >&2
    echo "$found" >&2
    status=1
fi

# A field's offset or size, or a limit, given a number instead of the
# definition's name.
name='\b(QUILLMAR_|DOCUMENT_|ARCHIVE_)?(HTTP_PATH|CONTENT_TYPE|CONTENT_SIZE|CONTENT_OFFSET|HEADER|COUNT|TRAILER|MAGIC)_(AT|SIZE|OFFSET)\b'
# shellcheck disable=SC2086
if found=$(grep -n -E "(#define +|constexpr +[a-z0-9_]+ +)${name} *=? *[0-9]" $sources); then
    echo "a field of the archive's header is given a number outside $definition:" >&2
    echo "$found" >&2
    status=1
fi
# shellcheck disable=SC2086
if found=$(grep -n -E "(#define +|constexpr +[a-z0-9_]+ +)\b(QUILLMAR_)?MAX_(DOCUMENTS|HTTP_PATH|CONTENT_BYTES)\b *=? *[0-9]" $sources); then
    echo "a limit of the format is given a number outside $definition:" >&2
    echo "$found" >&2
    status=1
fi

independent=(tests/support/archive_bytes.cpp tests/support/archive_bytes.h)
if found=$(grep -n -E 'quillmar/format\.h|archive_detail\.h|command/command\.h' "${independent[@]}"); then
    echo "the test bytes must stay independent of the definition they check:" >&2
    echo "$found" >&2
    status=1
fi
exit $status
