#!/usr/bin/env bash
# Fails when a source file or a public header includes a header of a layer
# above its own. The layers, lowest first (docs/architecture.md explains them):
#
#   platform < foundation < packet < device < conduit = session < transport
#            < server < cpp < the umbrella header hlxpipe/hlxpipe.h
#
# A folder of src/ and the same folder under include/hlxpipe/ are one layer
# (src/version/ and hlxpipe/version.h belong to foundation). Conduit and
# session may include each other's public headers (hlxpipe/conduit/...,
# hlxpipe/session/...) but not each other's private ones. The few includes
# that must break a rule are listed in `allowed` below, each with its reason. A public header includes
# public headers only (an installed package has no src/).
# Prints one line per offending include (file:line: what is wrong) and exits
# 1; a file in a folder or an include of a path the table does not know fails
# too, so that a new folder gets its place in the order.
set -euo pipefail
cd "$(dirname "$0")/.."

# The includes that break these rules and must stay: "file included-path",
# each with why.
allowed=(
  # The export macros, which every layer needs and which hold no code.
  "src/platform/platform_handles.h hlxpipe/foundation/HLXExport.h"
  # The conduit enters its system facility into the process's facility
  # registry, which the sessions own (they look facilities up there).
  "src/conduit/HLXPipeConduitLifecycle.cpp session/facility_registry.h"
)

find src include/hlxpipe -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print0 |
  xargs -0 grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v allowed="$(printf '%s\n' "${allowed[@]}")" '
    BEGIN {
      split("platform foundation packet device conduit session transport server cpp umbrella", names, " ")
      split("1 2 3 4 5 5 6 7 8 9", ranks, " ")
      for (i in names) rank[names[i]] = ranks[i]
      n = split(allowed, lines, "\n")
      for (i = 1; i <= n; i++) if (lines[i] != "") { ok[lines[i]] = 1; unused[lines[i]] = 1 }
      bad = 0
    }
    # The layer of a path as an include names it: "conduit/x.h" (src/) or
    # "hlxpipe/conduit/X.h" (include/); "" when the table has no place for it.
    function layer(path,    parts, top) {
      if (path == "hlxpipe/hlxpipe.h") return "umbrella"
      if (path == "hlxpipe/hlxpipe.hpp") return "cpp"
      if (path == "hlxpipe/version.h") return "foundation"
      split(path, parts, "/")
      top = (parts[1] == "hlxpipe") ? parts[2] : parts[1]
      if (top == "version") return "foundation"
      if (top in rank) return top
      return ""
    }
    {
      # grep -nH gives file:line:text; file names here hold no colon.
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      key = file; sub(/^(src|include)\//, "", key)
      from = layer(key); to = layer(inc)
      where = file ":" line ": "
      if (from == "") { print where "the file is in no layer (add its folder to scripts/check_layers.sh)"; bad = 1; next }
      if (to == "") { print where "layer " from " includes \"" inc "\", which is in no layer"; bad = 1; next }
      public_from = (file ~ /^include\//); public_to = (inc ~ /^hlxpipe\//)
      wrong = ""
      if (public_from && !public_to) {
        wrong = "public header includes private header \"" inc "\""
      } else if (rank[to] > rank[from]) {
        wrong = "layer " from " includes layer " to " (\"" inc "\")"
      } else if (rank[to] == rank[from] && to != from && !public_to) {
        wrong = "layer " from " includes a private header of layer " to " (\"" inc "\"): use its public header"
      }
      if (wrong == "") next
      if ((file " " inc) in ok) { delete unused[file " " inc]; next }
      print where wrong; bad = 1
    }
    END {
      for (entry in unused) {
        print "scripts/check_layers.sh: the allowed include \"" entry "\" is no longer made: remove it"
        bad = 1
      }
      exit bad
    }' >&2 || {
  echo "Includes against the layer order (docs/architecture.md): include only your own layer or lower ones." >&2
  exit 1
}
echo "layer check: every include keeps the layer order"
