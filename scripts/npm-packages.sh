# Sourced by install-deps.sh and build.sh: a folder's npm packages, fetched only when it has none yet
# or its package.json or lock file changed since the last install. "Changed" is their content (a
# SHA-256 stamp written after each install), not their times: file times of two files written one
# after the other need not be ordered, and a start with nothing changed must not reach the registry.
npm_packages() {
  local dir="$1" stamp="$1/node_modules/.orv-installed"
  [ -f "$dir/package.json" ] || return 0
  if [ -f "$dir/package-lock.json" ]; then
    local want
    want=$(cd "$dir" && sha256sum package.json package-lock.json)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      printf '%s\n' "$want" > "$stamp"
    fi
  elif [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
}
