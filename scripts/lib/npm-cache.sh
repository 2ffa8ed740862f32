# Pinned tarballs from the npm registry, checked by SHA-256 and kept in
# ${XDG_CACHE_HOME:-~/.cache}/korvo-share/npm. Sourced by the scripts that
# prepare the end-to-end tests; no package script is ever run.
cache="${XDG_CACHE_HOME:-$HOME/.cache}/korvo-share/npm"
mkdir -p "$cache"
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

digest_ok() { # file sha256
  [[ -f $1 ]] && [[ $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]
}

# Fetches a tarball into the cache unless a good one is there. Other runs may
# share the cache, so it is packed in a private folder and renamed into place.
fetch() { # package@version file sha256
  digest_ok "$cache/$2" "$3" && return 0
  command -v npm >/dev/null || { echo "npm is required (scripts/deps.sh installs it)" >&2; exit 1; }
  local dir
  dir=$(mktemp -d "$work/pack.XXXXXX")
  echo "fetching $1" >&2
  npm pack "$1" --ignore-scripts --silent --pack-destination "$dir" >/dev/null
  if ! digest_ok "$dir/$2" "$3"; then
    echo "SHA-256 mismatch for $1: refusing it" >&2
    exit 1
  fi
  mv -f "$dir/$2" "$cache/$2"
}
