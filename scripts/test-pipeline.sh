#!/usr/bin/env bash
# A site through a release pipeline, as a user's project meets it: the
# example project examples/site-app, copied out of the tree, built with Ninja,
# Unix Makefiles and Ninja Multi-Config against the installed package through
# quillmar_add_site. Checks that its site is relinked exactly when a file
# below the folder changes, is added or removed, whatever its name and also
# behind a link, and the program only when the site then differs; that a
# failing step leaves no program a later build takes as up to date; that a
# Debug build with DEV_FOLDER_DEFINE reads the site's folder as it is and a
# Release build holds no source path; and that `cmake --install --strip`
# keeps the site. Then on Windows
# (under Wine): the same project cross-built, signed with osslsigncode and
# verified, and a stripped unsigned copy; and read-self.exe linked with
# quillmar-link, then signed.
#
# Needs the ci build (QUILLMAR_BUILD, default build/ci), binutils for both
# systems, osslsigncode, openssl and Wine; scripts/install-test-deps.sh
# installs them on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
check_context=pipeline
# shellcheck source=scripts/checks.sh
source "$root/scripts/checks.sh"
build=$(cd "$root" && cd "${QUILLMAR_BUILD:-build/ci}" && pwd)

work=$(mktemp -d)
cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then
        timeout 120 wineserver -k >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
project=$work/app
cp -r "$root/examples/site-app" "$project"
site=$project/site
example_site=$work/example-site
cp -r "$site" "$example_site"

# A project whose site the build makes: DEPENDS names a target and a file,
# and the folder does not exist when CMake configures.
generated=$work/generated
mkdir "$generated"
cp "$project/app.c" "$generated"
cat >"$generated/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(generated_site LANGUAGES C)
find_package(quillmar CONFIG REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE quillmar::archive)
set(site "${CMAKE_CURRENT_BINARY_DIR}/site")
add_custom_command(OUTPUT "${site}/index.html"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${site}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/page.in" "${site}/index.html"
  DEPENDS page.in)
add_custom_target(pages DEPENDS "${site}/index.html")
add_custom_command(OUTPUT "${site}/js/site.js"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${site}/js"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_CURRENT_SOURCE_DIR}/page.in" "${site}/js/site.js"
  DEPENDS page.in)
quillmar_add_site(app "${site}" DEPENDS pages "${site}/js/site.js")
EOF

# Names the linker links as they stand, each with a character that a build
# tool or CMake reads as syntax; the quotes keep them literal.
# shellcheck disable=SC1003,SC2016
odd_names=('a;b.txt' 'back\slash.html' '$(x).js' 'sp ace.html' 'h#sh.html' 'co:lon.txt' 'st*r.txt' 'q?.txt'
    '[br].txt' 'quo"te.txt' "ap'os.txt" 'per%cent.txt' 'pi|pe&.txt' 'eq=u.txt' 'do$$ar.txt' $'new\nline.txt'
    $'tab\t.txt' 'back`tick.txt' 'end\' 'dossier-été-日本.txt')

# configure SOURCE BINARY GENERATOR [ARGUMENT...]
configure() {
    local source=$1 binary=$2 generator=$3
    shift 3
    cmake -S "$source" -B "$binary" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CONFIGURATION_TYPES=Release \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" "$@" >"$work/configure.out" 2>&1 ||
        fail "$(cat "$work/configure.out")"$'\n'"cannot configure $source for $generator"
}

# program_of BINARY: the program that a build in BINARY makes.
program_of() {
    if [ -e "$1/build-Release.ninja" ]; then
        echo "$1/Release/app"
    else
        echo "$1/app"
    fi
}

# build BINARY EXPECTED: builds; EXPECTED is relink (the site and then the
# program), site (the site's step alone: its archive came out as it was, so
# the program stays), nothing or failure.
build() {
    local binary=$1 expected=$2 status=0 program before after
    program=$(program_of "$binary")
    before=$(stat -c '%i %y' "$program" 2>/dev/null || true)
    cmake --build "$binary" >"$work/build.out" 2>&1 || status=$?
    after=$(stat -c '%i %y' "$program" 2>/dev/null || true)
    if [ "$expected" = failure ]; then
        [ "$status" != 0 ] || fail "$(cat "$work/build.out")"$'\n'"the build did not fail"
        return
    fi
    [ "$status" = 0 ] || fail "$(cat "$work/build.out")"$'\n'"the build failed"
    ! grep -q 'item:' "$work/build.out" || fail "the linker's progress lines reached the build's output"
    case $expected in
    relink)
        { grep -q 'Linking the site' "$work/build.out" && [ "$before" != "$after" ]; } ||
            fail "$(cat "$work/build.out")"$'\n'"the build did not relink the site and the program"
        ;;
    site)
        { grep -q 'Linking the site' "$work/build.out" && [ "$before" = "$after" ]; } ||
            fail "$(cat "$work/build.out")"$'\n'"the build did not relink the site, or an unchanged site relinked the program"
        ;;
    nothing)
        { ! grep -q 'Linking the site' "$work/build.out" && [ "$before" = "$after" ]; } ||
            fail "$(cat "$work/build.out")"$'\n'"a build with nothing changed did work"
        if [ ! -e "$binary/Makefile" ]; then
            [ "$(tail -n 1 "$work/build.out")" = "ninja: no work to do." ] ||
                fail "$(cat "$work/build.out")"$'\n'"a build with nothing changed did work"
        fi
        ;;
    esac
}

# serves PROGRAM PATH FILE: PROGRAM hands back FILE's bytes for PATH.
serves() {
    cmp -s <("$1" "$2") "$3" || fail "$1 $2: not the bytes of $3"
}

# relink_rules GENERATOR: the example project's site is relinked exactly when
# a file below its folder (or below a folder it links to) changes, is added
# or removed, and the program only when the site then differs; names of any
# characters; a failing path named; a site that the build makes.
relink_rules() {
    local generator=$1 binary app name linked long edit=0
    binary=$project/build-${generator// /-}
    rm -rf "$site" "$work/linked"
    cp -r "$example_site" "$site"
    configure "$project" "$binary" "$generator" -DCMAKE_INSTALL_PREFIX="$work/installed"
    app=$(program_of "$binary")

    build "$binary" relink
    [ "$("$app")" = "2 documents in section .qsite" ] || fail "app says: $("$app")"
    serves "$app" /index.html "$site/index.html"
    grep -q '^item: .*/site/css/app.css /css/app.css$' "$binary/quillmar-sites/app/link.log" ||
        fail "no progress lines in the site's link log"
    build "$binary" nothing

    printf 'p { color: teal }\n' >>"$site/css/app.css"
    build "$binary" relink
    serves "$app" /css/app.css "$site/css/app.css"
    build "$binary" nothing

    mkdir "$site/docs"
    printf '<p>added</p>\n' >"$site/docs/added.html"
    build "$binary" relink
    serves "$app" /docs/added.html "$site/docs/added.html"
    rm -r "$site/docs"
    build "$binary" relink
    [ "$("$app")" = "2 documents in section .qsite" ] || fail "a removed document is still carried: $("$app")"

    # An empty folder changes no archive.
    mkdir "$site/empty"
    build "$binary" site
    rmdir "$site/empty"
    build "$binary" site
    build "$binary" nothing

    for name in "${odd_names[@]}"; do
        printf '%s\n' "$name" >"$site/$name"
    done
    build "$binary" relink
    build "$binary" nothing
    for name in "${odd_names[@]}"; do
        serves "$app" "/$name" "$site/$name"
        edit=$((edit + 1))
        printf 'edit %s\n' "$edit" >>"$site/$name"
        build "$binary" relink
        serves "$app" "/$name" "$site/$name"
    done
    build "$binary" nothing
    for name in "${odd_names[@]}"; do
        rm "$site/$name"
    done
    build "$binary" relink
    [ "$("$app")" = "2 documents in section .qsite" ] || fail "removed documents are still carried: $("$app")"

    # A linked folder is followed, as the linker follows it.
    linked=$work/linked
    mkdir "$linked"
    printf '<p>linked</p>\n' >"$linked/page.html"
    ln -s "$linked" "$site/linked"
    build "$binary" relink
    serves "$app" /linked/page.html "$linked/page.html"
    build "$binary" nothing
    printf '<p>edited behind the link</p>\n' >>"$linked/page.html"
    build "$binary" relink
    serves "$app" /linked/page.html "$linked/page.html"
    printf '<p>added behind the link</p>\n' >"$linked/added.html"
    build "$binary" relink
    serves "$app" /linked/added.html "$linked/added.html"
    rm "$site/linked"
    build "$binary" relink
    build "$binary" nothing

    # A path the linker refuses fails every build until it is gone, and the
    # failure names it and the log.
    long="$site/a;folder-whose-name-alone-takes-forty-characters"
    mkdir "$long"
    printf 'x\n' >"$long/page.html"
    build "$binary" failure
    # CMake wraps the message's lines.
    tr -s ' \n' ' ' <"$work/build.out" >"$work/build.line"
    { grep -qF "quillmar_add_site: cannot link $site: this path is longer than MAX_HTTP_PATH at $long/page.html" \
        "$work/build.line" && grep -qF "output is in $binary/quillmar-sites/app/link.log" "$work/build.line"; } ||
        fail "$(cat "$work/build.out")"$'\n'"the failure does not say why, where, or where the log is"
    build "$binary" failure
    rm -r "$long"
    build "$binary" site
    [ "$("$app")" = "2 documents in section .qsite" ] || fail "after the failure: $("$app")"
    build "$binary" nothing

    # A site that the build makes.
    printf '<p>first</p>\n' >"$generated/page.in"
    configure "$generated" "$work/generated-build" "$generator"
    app=$(program_of "$work/generated-build")
    build "$work/generated-build" relink
    serves "$app" /index.html "$generated/page.in"
    serves "$app" /js/site.js "$generated/page.in"
    build "$work/generated-build" nothing
    printf '<p>second</p>\n' >>"$generated/page.in"
    build "$work/generated-build" relink
    serves "$app" /index.html "$generated/page.in"
    serves "$app" /js/site.js "$generated/page.in"
    build "$work/generated-build" nothing
    rm -r "$work/generated-build"

    echo "quillmar_add_site with $generator: relinks the site on an edit, an addition or a removal (any name, behind" \
        "a link, made by the build) and after a failing path, and the program only when the site differs"
}

relink_rules Ninja
relink_rules "Unix Makefiles"
relink_rules "Ninja Multi-Config"

# A project whose site goes through quillmar-prepare: the call's options
# come from SITE_OPTIONS, so that one project meets each of them.
compressed=$work/compressed
# The empty folder's name holds what a CMake list reads as syntax.
empty='em;p[ty'
mkdir -p "$compressed/site/js" "$compressed/site/drafts" "$compressed/site/$empty"
cp "$project/app.c" "$compressed"
cat >"$compressed/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(compressed_site LANGUAGES C)
find_package(quillmar CONFIG REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE quillmar::archive)
quillmar_add_site(app site ${SITE_OPTIONS})
EOF
for line in $(seq 1 60); do
    printf 'function step%d() { return %d * 2; }\n' "$line" "$line"
done >"$compressed/site/js/app.js"
printf '{"version":3,"sources":["app.ts"]}\n' >"$compressed/site/js/app.js.map"
printf '<p>draft</p>\n' >"$compressed/site/drafts/draft.html"

# documents PROGRAM EXPECTED: the HTTP paths PROGRAM carries, on one line.
documents() {
    local listed
    listed=$("$build/quillmar-inspect" list --format=tsv "$1" | cut -f1 | tr '\n' ' ')
    [ "$listed" = "$2 " ] || fail "$1 carries: $listed"$'\n'"expected: $2"
}

# twins_decode PROGRAM PATH FILE: PATH.br and PATH.gz decode to FILE.
twins_decode() {
    cmp -s <("$1" "$2.br" | brotli -dc) "$3" || fail "$2.br does not decode to $3"
    cmp -s <("$1" "$2.gz" | gzip -dc) "$3" || fail "$2.gz does not decode to $3"
}

# COMPRESS: the stage's twins are carried and decode to the site's files;
# source maps stay out unless KEEP_MAPS, and so does what EXCLUDE matches.
# The relink rules hold for the folder behind the stage, an empty folder of
# it included, which the stage leaves out, and for names of any characters.
binary=$compressed/build
configure "$compressed" "$binary" Ninja '-DSITE_OPTIONS=COMPRESS;EXCLUDE;drafts/*'
build "$binary" relink
documents "$binary/app" "/js/app.js /js/app.js.br /js/app.js.gz"
twins_decode "$binary/app" /js/app.js "$compressed/site/js/app.js"
build "$binary" nothing
printf 'step1();\n' >>"$compressed/site/js/app.js"
build "$binary" relink
twins_decode "$binary/app" /js/app.js "$compressed/site/js/app.js"
build "$binary" nothing
printf '<p>added</p>\n' >"$compressed/site/$empty/added.html"
build "$binary" relink
serves "$binary/app" "/$empty/added.html" "$compressed/site/$empty/added.html"
rm -r "${compressed:?}/site/$empty"
build "$binary" relink
documents "$binary/app" "/js/app.js /js/app.js.br /js/app.js.gz"
for name in "${odd_names[@]}"; do
    printf '%s\n' "$name" >"$compressed/site/$name"
done
build "$binary" relink
for name in "${odd_names[@]}"; do
    printf 'edited\n' >>"$compressed/site/$name"
    build "$binary" relink
    serves "$binary/app" "/$name" "$compressed/site/$name"
done
build "$binary" nothing
for name in "${odd_names[@]}"; do
    rm "$compressed/site/$name"
done
build "$binary" relink
configure "$compressed" "$binary" Ninja '-DSITE_OPTIONS=COMPRESS;KEEP_MAPS;EXCLUDE;drafts/*'
build "$binary" relink
serves "$binary/app" /js/app.js.map "$compressed/site/js/app.js.map"
build "$binary" nothing
echo "quillmar_add_site COMPRESS: carries the twins, leaves out maps (unless KEEP_MAPS) and EXCLUDE's globs, and" \
    "prepares and relinks the site on an edit, an addition or a removal"

# KEEP_MAPS without COMPRESS, and COMPRESS without quillmar-prepare, stop
# configuring and say why.
! cmake -S "$compressed" -B "$work/no-compress" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DSITE_OPTIONS=KEEP_MAPS \
    >"$work/configure.out" 2>&1 || fail "configured KEEP_MAPS without COMPRESS"
tr -s ' \n' ' ' <"$work/configure.out" |
    grep -F 'quillmar_add_site: EXCLUDE and KEEP_MAPS say what quillmar-prepare leaves out, which runs only with COMPRESS' \
        >/dev/null || fail "$(cat "$work/configure.out")"$'\n'"KEEP_MAPS without COMPRESS: no reason given"
no_prepare=$work/no-prepare
cp -r "$prefix" "$no_prepare"
rm "$no_prepare/bin/quillmar-prepare" "$no_prepare"/lib*/cmake/quillmar/quillmarPrepareTargets*.cmake
! PATH=/usr/bin:/bin cmake -S "$compressed" -B "$work/no-prepare-build" -G Ninja -DCMAKE_PREFIX_PATH="$no_prepare" \
    -DSITE_OPTIONS=COMPRESS >"$work/configure.out" 2>&1 || fail "configured COMPRESS without quillmar-prepare"
tr -s ' \n' ' ' <"$work/configure.out" |
    grep -F 'quillmar_add_site: COMPRESS needs quillmar-prepare, which is not found: it is built where libbrotli-dev and libdeflate-dev are installed' \
        >/dev/null || fail "$(cat "$work/configure.out")"$'\n'"COMPRESS without quillmar-prepare: the packages are not named"
echo "quillmar_add_site: KEEP_MAPS without COMPRESS, and COMPRESS without quillmar-prepare, stop configuring with a reason"

# DEV_FOLDER_DEFINE: a Debug build of the example's app reads the site's
# source folder (never COMPRESS's stage) as it is at each run, another folder
# when QUILLMAR_SITE_FOLDER names one, and its linked site when that is empty;
# a Release build carries no source path and reads its linked site. The
# folder's name holds quotes, a backslash, a space, a trigraph, non-ASCII
# bytes and what a generator expression or a shell reads as syntax.
dev=$work/dev
dev_site=$dev/$'site "q\'\\ #h%p??=é,>a'
mkdir "$dev"
cp -r "$example_site" "$dev_site"
cp "$project/app.c" "$dev"
cat >"$dev/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(dev_folder LANGUAGES C)
find_package(quillmar CONFIG REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE quillmar::archive)
quillmar_add_site(app "${SITE}" ${SITE_OPTIONS})
EOF

dev_build() {
    cmake --build "$@" >"$work/build.out" 2>&1 || fail "$(cat "$work/build.out")"$'\n'"the build failed"
}

# holds_folder PROGRAM: PROGRAM's bytes hold the site folder's path. (grep
# reads on to the end: strings must not meet a closed pipe.)
holds_folder() {
    strings -e S "$1" | grep -F "$dev_site" >/dev/null
}

# reads_folder DEBUG RELEASE: the two programs of one project.
reads_folder() {
    local debug=$1 release=$2
    holds_folder "$debug" || fail "$debug does not hold the path of $dev_site"
    ! holds_folder "$release" || fail "$release holds the path of $dev_site"
    [ "$("$debug")" = "2 documents in folder $dev_site" ] || fail "$debug says: $("$debug")"
    [ "$("$release")" = "2 documents in section .qsite" ] || fail "$release says: $("$release")"
    printf '<p>not built</p>\n' >"$dev_site/new.html"
    printf 'p { color: teal }\n' >>"$dev_site/css/app.css"
    serves "$debug" /new.html "$dev_site/new.html"
    serves "$debug" /css/app.css "$dev_site/css/app.css"
    [ "$(QUILLMAR_SITE_FOLDER='' "$debug")" = "2 documents in section .qsite" ] ||
        fail "QUILLMAR_SITE_FOLDER='' $debug says: $(QUILLMAR_SITE_FOLDER='' "$debug")"
    cmp -s <(QUILLMAR_SITE_FOLDER="$root/examples/site" "$debug" /index.html) "$root/examples/site/index.html" ||
        fail "$debug does not read the folder QUILLMAR_SITE_FOLDER names"
    ! QUILLMAR_SITE_FOLDER="$dev_site" "$release" /new.html >/dev/null 2>&1 ||
        fail "$release reads the folder QUILLMAR_SITE_FOLDER names"
    rm "$dev_site/new.html"
    cp "$example_site/css/app.css" "$dev_site/css/app.css"
}

configure "$dev" "$dev/multi" "Ninja Multi-Config" '-DCMAKE_CONFIGURATION_TYPES=Debug;Release' -DSITE="$dev_site" \
    '-DSITE_OPTIONS=DEV_FOLDER_DEFINE;APP_SITE_FOLDER'
dev_build "$dev/multi" --config Debug
dev_build "$dev/multi" --config Release
reads_folder "$dev/multi/Debug/app" "$dev/multi/Release/app"
for type in Debug Release; do
    configure "$dev" "$dev/$type" "Unix Makefiles" -DCMAKE_BUILD_TYPE="$type" -DSITE="$dev_site" \
        '-DSITE_OPTIONS=COMPRESS;DEV_FOLDER_DEFINE;APP_SITE_FOLDER'
    dev_build "$dev/$type"
done
reads_folder "$dev/Debug/app" "$dev/Release/app"

# A missing or unusable name stops configuring.
for case in 'DEV_FOLDER_DEFINE|DEV_FOLDER_DEFINE needs the name of the compile definition' \
    'DEV_FOLDER_DEFINE;1ST|DEV_FOLDER_DEFINE 1ST is not a C identifier' \
    'DEV_FOLDER_DEFINE;SITE-FOLDER|DEV_FOLDER_DEFINE SITE-FOLDER is not a C identifier'; do
    ! cmake -S "$dev" -B "$dev/refused" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DSITE="$dev_site" \
        -DSITE_OPTIONS="${case%%|*}" >"$work/configure.out" 2>&1 || fail "configured with ${case%%|*}"
    tr -s ' \n' ' ' <"$work/configure.out" | grep -F "quillmar_add_site: ${case#*|}" >/dev/null ||
        fail "$(cat "$work/configure.out")"$'\n'"${case%%|*}: no reason given"
    rm -rf "$dev/refused"
done
echo "quillmar_add_site DEV_FOLDER_DEFINE: a Debug build reads the source folder (with and without COMPRESS, any" \
    "name) and sees its changes without a build; a Release build holds no source path; a bad name stops configuring"

cmake --install "$project/build-Ninja" --strip >/dev/null
installed=$work/installed/bin/app
! readelf -S "$installed" | grep '\.symtab' >/dev/null || fail "the installed app is not stripped"
serves "$installed" /index.html "$site/index.html"
echo "cmake --install --strip: the installed app still reads its site"

# A program whose site cannot be carried is removed, so that the next build
# makes it again.
cmake -S "$project" -B "$work/no-objcopy" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_OBJCOPY="$(type -P false)" >/dev/null
for _ in 1 2; do
    ! cmake --build "$work/no-objcopy" >"$work/build.out" 2>&1 || fail "a failed carry step passed"
    [ ! -e "$work/no-objcopy/app" ] || fail "a failed carry step left the program behind"
done
echo "a failed carry step fails every build and leaves no program"

# A package of the library alone loads; the function says what is missing.
library_only=$work/library-only
cp -r "$prefix" "$library_only"
rm "$library_only/bin/quillmar-link" "$library_only"/lib*/cmake/quillmar/quillmarLinkTargets*.cmake
! PATH=/usr/bin:/bin cmake -S "$project" -B "$work/library-only-build" -G Ninja -DCMAKE_PREFIX_PATH="$library_only" \
    >"$work/configure.out" 2>&1 || fail "configured without a linker"
tr -s ' \n' ' ' <"$work/configure.out" | grep 'quillmar_add_site: quillmar-link not found (this quillmar package holds the archive library only)' >/dev/null ||
    fail "$(cat "$work/configure.out")"$'\n'"the package does not say what is missing"
cmake -S "$root/examples/read-self" -B "$work/read-self" -G Ninja -DCMAKE_PREFIX_PATH="$library_only" >/dev/null ||
    fail "the package of the library alone does not load"
echo "a package of the library alone loads, and quillmar_add_site says that quillmar-link is missing"

# Windows: the library's package from the windows-i686 build, the host's linker.
# The package brings the toolchain file, and CMAKE_PREFIX_PATH finds the
# package, as a variable or in the environment: nothing comes from the tree.
(cd "$root" && cmake --workflow --preset windows-i686 >/dev/null)
cmake --install "$root/build/windows-i686" --prefix "$work/windows-prefix" >/dev/null
toolchain=$work/windows-prefix/lib/cmake/quillmar/toolchain-i686-w64-mingw32.cmake
cmake -S "$project" -B "$work/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$work/windows-prefix" -DQUILLMAR_LINK_EXECUTABLE="$prefix/bin/quillmar-link" \
    >"$work/configure.out" 2>&1 || fail "$(cat "$work/configure.out")"$'\n'"the installed package does not cross-build"
cmake --build "$work/windows" >/dev/null
# A site too large for a 32-bit program is refused, and the program goes.
CMAKE_PREFIX_PATH="$work/windows-prefix" cmake -S "$project" -B "$work/windows-small" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLMAR_LINK_EXECUTABLE="$prefix/bin/quillmar-link" \
    -DQUILLMAR_PE32_SITE_LIMIT=100 >"$work/configure.out" 2>&1 ||
    fail "$(cat "$work/configure.out")"$'\n'"the installed package does not cross-build"
! cmake --build "$work/windows-small" >"$work/build.out" 2>&1 || fail "a site above the limit was carried"
tr -s ' \n' ' ' <"$work/build.out" | grep 'is too large for a 32-bit Windows program, which carries at most 100' >/dev/null ||
    fail "$(cat "$work/build.out")"$'\n'"the refusal does not say why"
[ ! -e "$work/windows-small/app.exe" ] || fail "a refused site left app.exe behind"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=Quillmar test signer" 2>/dev/null
sign() {
    osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$1" -out "$2" >/dev/null
}
signature_holds() {
    osslsigncode verify -CAfile "$work/cert.pem" "$1" >"$work/verify.out" 2>&1
}

export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY
mkdir -p "$WINEPREFIX"
timeout 120 wineserver -p </dev/null >/dev/null 2>&1
timeout 900 wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || fail "$(cat "$work/wineboot.log")"
# wine_run PROGRAM [PATH]: its standard output without carriage returns.
wine_run() {
    (cd "$(dirname "$1")" && timeout 600 wine "$(basename "$1")" "${@:2}" </dev/null | tr -d '\r')
}

mkdir "$work/signed" "$work/stripped"
sign "$work/windows/app.exe" "$work/signed/app.exe"
signature_holds "$work/signed/app.exe" || fail "$(cat "$work/verify.out")"$'\n'"the signed app.exe does not verify"
i686-w64-mingw32-strip -o "$work/stripped/app.exe" "$work/windows/app.exe"
for program in "$work/signed/app.exe" "$work/stripped/app.exe"; do
    [ "$(wine_run "$program")" = "2 documents in section .qsite" ] || fail "$program says: $(wine_run "$program")"
    cmp -s <(wine_run "$program" /index.html) <(tr -d '\r' <"$site/index.html") || fail "$program: wrong /index.html"
done
echo "app.exe: signed, it verifies and reads its site under Wine; so does a stripped copy"

# Link, then sign: the archive stays before the certificate table.
cp "$root/build/windows-i686/read-self.exe" "$work/read-self.exe"
"$prefix/bin/quillmar-link" "$site" "$work/read-self.exe" >/dev/null
sign "$work/read-self.exe" "$work/signed/read-self.exe"
signature_holds "$work/signed/read-self.exe" || fail "$(cat "$work/verify.out")"$'\n'"read-self.exe does not verify"
css_size=$(stat -c %s "$site/css/app.css")
page_size=$(stat -c %s "$site/index.html")
[ "$(wine_run "$work/signed/read-self.exe")" = "/css/app.css text/css $css_size"$'\n'"/index.html text/html $page_size" ] ||
    fail "signed read-self.exe lists: $(wine_run "$work/signed/read-self.exe")"
"$build/quillmar-inspect" list "$work/signed/read-self.exe" >"$work/list.out"
[ "$(tail -n 1 "$work/list.out")" = "total: 2 documents, $((css_size + page_size)) bytes (before the signature)" ] ||
    fail "quillmar-inspect list: $(cat "$work/list.out")"
echo "read-self.exe: linked, then signed, it verifies and reads its site; quillmar-inspect lists it"

# Sign, then link: the signature no longer covers the file, and verify says so.
cp "$work/signed/read-self.exe" "$work/signed-then-linked.exe"
"$prefix/bin/quillmar-link" "$site" "$work/signed-then-linked.exe" >/dev/null
! signature_holds "$work/signed-then-linked.exe" || fail "a file linked after signing still verifies"
"$build/quillmar-inspect" verify "$work/signed-then-linked.exe" 2>"$work/verify.err" >/dev/null
grep -q 'warning: the archive follows the certificate table' "$work/verify.err" ||
    fail "quillmar-inspect verify does not warn: $(cat "$work/verify.err")"
echo "signed, then linked: the signature fails and quillmar-inspect verify warns"
