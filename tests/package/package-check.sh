#!/usr/bin/env bash
# keysynth as a user installs it. `make install` into a scratch DESTDIR, with the default
# PREFIX and with another one: the installed tree, the installed program played through
# one short scenario, `make uninstall` leaving nothing of ours and everything of others.
# Then the manual page's lint, and `make deb`: its fields, its files, its dependencies
# and lintian's report.
#     tests/package/package-check.sh [BUILD]     (`make package-check`, part of `make test`)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/keysynth-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

pass() { echo "ok   $1"; }
fail() {
    echo "FAIL $1"
    failures=$((failures + 1))
}
# check WHAT COMMAND...: runs the command, its output shown only when it fails.
check() {
    local what=$1
    shift
    if "$@" >"$scratch/out" 2>&1; then pass "$what"; else
        fail "$what"
        sed 's/^/     /' "$scratch/out" | tail -40
    fi
}
# The repository's own make, on the build folder of this run.
run_make() { ${MAKE:-make} --no-print-directory BUILD="$build" "$@"; }
fails() { if "$@"; then return 1; fi; }

# Every file and link under a folder, as absolute paths inside it.
files_in() { (cd "$1" && find . \( -type f -o -type l \) -printf '/%P\n' | sort); }
same_lines() { diff -u <(printf '%s\n' "${@:2}" | sort) <(printf '%s\n' "$1"); }

# ---- make install, the installed program, make uninstall ----

for prefix in /usr/local /opt/keysynth; do
    root=$scratch/root${prefix//\//-}
    settings=(DESTDIR="$root")
    [ "$prefix" = /usr/local ] || settings+=(PREFIX="$prefix") # /usr/local is the default
    # Someone else's files in the same folders, which uninstalling must leave alone.
    others=("$prefix/bin/other-program" "$prefix/share/doc/other-program/README")
    for file in "${others[@]}"; do
        mkdir -p "$(dirname "$root$file")"
        echo other >"$root$file"
    done
    bundle=$prefix/lib/lv2/keysynth.lv2
    ours=("$prefix/bin/keysynth" "$prefix/share/man/man1/keysynth.1.gz"
        "$prefix/share/doc/keysynth/README.md" "$prefix/share/doc/keysynth/copyright"
        "$bundle/keysynth.so" "$bundle/manifest.ttl" "$bundle/keysynth.ttl" "$bundle/presets.ttl")

    check "make install ${settings[*]}" run_make install "${settings[@]}"
    check "$prefix: the program, its gzipped manual page, README, copyright, LV2 bundle, nothing else" \
        same_lines "$(files_in "$root")" "${ours[@]}" "${others[@]}"
    check "$prefix: the program is executable" test -x "$root$prefix/bin/keysynth"
    check "$prefix: a host finds the installed plugin, its ports and presets" \
        bash -c 'LV2_PATH="$1" lv2info urn:keysynth:lv2 | grep -q "02-vibrato-organ"' \
        _ "$root$prefix/lib/lv2"
    check "$prefix: the manual page is the repository's, compressed" \
        cmp <(gzip -dc "$root$prefix/share/man/man1/keysynth.1.gz") doc/keysynth.1
    check "$prefix: README is the repository's" \
        cmp "$root$prefix/share/doc/keysynth/README.md" README.md
    if [ "$prefix" = /usr/local ]; then
        # Started from another folder: NoSound, one console key, "." ends with 0 and
        # gives the terminal back.
        check "the installed program plays and ends with 0" \
            bash -c 'cd "$1" && /usr/bin/python3 "$2/tests/app/keysynth_e2e.py" --binary "$3" \
                --scenario no_display --support "$2/tests/support"' \
            _ "$scratch" "$PWD" "$root$prefix/bin/keysynth"
    fi

    before=$(files_in "$root")
    check "make uninstall with another DESTDIR refuses" \
        fails run_make uninstall DESTDIR="$scratch/elsewhere" "${settings[@]:1}"
    check "... and removes nothing" same_lines "$(files_in "$root")" "$before"
    check "make uninstall ${settings[*]}" run_make uninstall "${settings[@]}"
    check "$prefix: nothing of ours is left, everything of the others is" \
        same_lines "$(files_in "$root")" "${others[@]}"
    check "$prefix: our doc folder is gone too" test ! -e "$root$prefix/share/doc/keysynth"
    check "$prefix: our LV2 bundle folder is gone too" test ! -e "$root$bundle"
done

# ---- The manual page ----

no_output() { [ -z "$("$@" 2>&1)" ] || { "$@" 2>&1; false; }; }
check "mandoc -T lint -W all: no message" no_output mandoc -T lint -W all doc/keysynth.1
check "groff -t -man -ww -z: no warning" no_output groff -t -man -ww -z doc/keysynth.1

# ---- make deb ----

version=$(sed -n 's/^project(keysynth VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
deb=$build/keysynth_${version}_$(dpkg --print-architecture).deb
rm -f "$deb"
check "make deb" run_make deb
if [ ! -f "$deb" ]; then
    fail "no $deb: named after the project's version $version"
else
    pass "$deb, named after the project's version"
    field() { dpkg-deb --field "$deb" "$1"; }
    description=$(field Description)
    check "dpkg-deb --info: the package's name, version, maintainer, section" \
        same_lines "$(field Package) $(field Version) $(field Section)" "keysynth $version sound"
    check "... a maintainer" grep -q '^[^<]\+ <[^@]\+@[^>]\+>$' <<<"$(field Maintainer)"
    check "... a short and a long description" \
        test "$(wc -l <<<"$description")" -ge 3 -a -n "$(head -1 <<<"$description")"
    check "dpkg-deb --contents: the program, manual page, README, copyright, changelog, LV2 bundle" \
        same_lines "$(dpkg-deb --contents "$deb" | awk '$6 !~ /\/$/ { print $6 }')" \
            ./usr/bin/keysynth ./usr/share/man/man1/keysynth.1.gz \
            ./usr/share/doc/keysynth/README.md ./usr/share/doc/keysynth/copyright \
            ./usr/share/doc/keysynth/changelog.gz ./usr/lib/lv2/keysynth.lv2/keysynth.so \
            ./usr/lib/lv2/keysynth.lv2/manifest.ttl ./usr/lib/lv2/keysynth.lv2/keysynth.ttl \
            ./usr/lib/lv2/keysynth.lv2/presets.ttl

    # Every library that the packaged program itself links (its NEEDED entries; what
    # those libraries need in turn is their packages' concern) is depended on: by the
    # package that holds it, or by a name that package provides.
    dpkg-deb --extract "$deb" "$scratch/deb"
    needed=" $(readelf -d "$scratch/deb/usr/bin/keysynth" |
        sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ') "
    depends=" $(field Depends | sed 's/([^)]*)//g; s/[,|]/ /g' | tr -s ' ') "
    owner_of() { # the package that holds a library file, with or without /usr in front
        local file path
        for file in "$1" "$(realpath "$1")"; do
            for path in "$file" "${file#/usr}" "/usr$file"; do
                dpkg-query -S "$path" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return
            done
        done
    }
    while read -r library path; do
        [[ $needed == *" $library "* ]] || continue
        owner=$(owner_of "$path")
        names="$owner $(dpkg-query -W -f='${Provides}' "$owner" | sed 's/([^)]*)//g; s/,/ /g')"
        found=""
        for name in $names; do [[ $depends == *" $name "* ]] && found=$name; done
        if [ -n "$found" ]; then pass "Depends: $found for $library"; else
            fail "Depends has none of $names for $library: $(field Depends)"
        fi
    done < <(ldd "$scratch/deb/usr/bin/keysynth" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')

    check "lintian: no error, no warning" \
        lintian --fail-on error,warning "$deb"
fi

if [ "$failures" -ne 0 ]; then
    echo "package-check: $failures failed"
    exit 1
fi
echo "package-check: all passed"
