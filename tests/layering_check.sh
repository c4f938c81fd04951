#!/usr/bin/env bash
# Layers point one way: common < model (records and configuration) < events < host.
# Fails when a source file includes a header of a layer above its own, or when a library
# links one defined in a layer above it. Usage: layering_check.sh <source root>
set -euo pipefail
root=${1:?usage: $0 <source root>}
cd "$root/src"

rank() {
  case $1 in
    common) echo 0 ;;
    model) echo 1 ;;
    events) echo 2 ;;
    host) echo 3 ;;
    *) echo -1 ;;
  esac
}

bad=0

# Include lines: the first folder of a quoted include is the layer it comes from.
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' common model events \
     --include='*.h' --include='*.cpp' --include='*.in' |
   awk -F: 'BEGIN { r["common"] = 0; r["model"] = 1; r["events"] = 2; r["host"] = 3 }
     {
       own = $1; sub(/\/.*/, "", own)
       text = $0; sub(/^[^:]*:[^:]*:/, "", text)
       from = text; sub(/^[^"]*"/, "", from); sub(/\/.*/, "", from)
       if ((from in r) && r[from] > r[own]) {
         printf "src/%s:%s: %s includes from %s: %s\n", $1, $2, own, from, text
         found = 1
       }
     }
     END { exit !found }'; then
  bad=1
fi

# Link edges: each library's layer is the folder that defines it.
declare -A layer_of
while IFS= read -r hit; do
  file=${hit%%:*}
  name=$(sed -E 's/.*add_library\(([A-Za-z0-9_]+).*/\1/' <<<"${hit#*:}")
  layer_of[$name]=${file%%/*}
done < <(grep -rE 'add_library\(' --include=CMakeLists.txt . | sed 's#^\./##')

while IFS= read -r file; do
  own=${file%%/*}
  # One call per record: everything between "target_link_libraries(" and its ")".
  while IFS= read -r call; do
    read -r -a words <<<"$call"
    ((${#words[@]} > 0)) || continue
    lib=${words[0]}
    for dep in "${words[@]:1}"; do
      [[ -n ${layer_of[$dep]:-} ]] || continue
      if (($(rank "${layer_of[$dep]}") > $(rank "$own"))); then
        echo "src/$file: $lib links $dep from ${layer_of[$dep]}"
        bad=1
      fi
    done
  done < <(tr '\n' ' ' <"$file" | grep -oE 'target_link_libraries\([^)]*' |
           sed 's/^target_link_libraries(//')
done < <(find common model events -name CMakeLists.txt)

if ((bad)); then
  echo "layering: a lower layer reaches up (common < model < events < host)" >&2
  exit 1
fi
echo "layering: every include and link points down"
