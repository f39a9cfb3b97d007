#!/usr/bin/env bash
# Links the archive library into a shared object and into a program, and
# checks that neither exports or defines with default visibility a name of
# the library outside the public interface declared in its header.
#
# usage: library/tests/check-symbols.sh LIBRARY INCLUDE_DIR...
#   LIBRARY: libquillmar-archive.a; INCLUDE_DIRs: where quillmar/archive.h
#   and quillmar/version.h are (the first holds archive.h)
set -euo pipefail
library=$1
include_dir=$2
shift
includes=()
for dir in "$@"; do includes+=("-I$dir"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The public names: every function the header declares.
grep -o 'quillmar_[a-z0-9_]*(' "$include_dir/quillmar/archive.h" | tr -d '(' | sort -u >"$work/public"

cat >"$work/user.c" <<'C'
#include <quillmar/archive.h>
int user_entry(const char* path)
{
    quillmar_archive* archive = NULL;
    quillmar_status status = quillmar_open_path(path, &archive, NULL, 0);
    quillmar_close(archive);
    return (int)status;
}
C
printf 'int user_entry(const char*);\nint main(int argc, char** argv) { return argc > 1 ? user_entry(argv[1]) : 0; }\n' \
    >"$work/main.c"

# The whole library goes in, so that every object it holds is checked.
cc -std=c99 -fPIC -shared "${includes[@]}" "$work/user.c" \
    -Wl,--whole-archive "$library" -Wl,--no-whole-archive -o "$work/libuser.so"
cc -std=c99 "${includes[@]}" "$work/main.c" "$work/user.c" \
    -Wl,--whole-archive "$library" -Wl,--no-whole-archive -o "$work/program"

failed=0
exported=$(nm -D --defined-only "$work/libuser.so" | awk '{print $3}' | grep '^quillmar' | sort -u || true)
outside=$(comm -23 <(printf '%s\n' "$exported" | sed '/^$/d') "$work/public")
if [ -n "$outside" ]; then
    echo "a shared object linked with $library exports names outside the public interface:" >&2
    echo "$outside" >&2
    failed=1
fi
# readelf: Num Value Size Type Bind Vis Ndx Name; a hidden name becomes LOCAL once linked.
defined=$(readelf -W --syms "$work/program" |
    awk '($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" && $7 != "UND" {print $8}' | sed 's/@.*//' |
    grep '^quillmar' | sort -u || true)
outside=$(comm -23 <(printf '%s\n' "$defined" | sed '/^$/d') "$work/public")
if [ -n "$outside" ]; then
    echo "a program linked with $library defines default-visibility names outside the public interface:" >&2
    echo "$outside" >&2
    failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "symbols: $(basename "$library") adds no exported or default-visibility name outside its $(wc -l <"$work/public") public functions"
