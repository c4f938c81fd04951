#!/usr/bin/env bash
# The naming rule of docs/architecture.md ("Names"), for what a grep can see: a type is
# PascalCase unless the system's contract or an outside interface gives its name, and a
# source file is snake_case. Usage: naming_check.sh <source root>
set -euo pipefail
root=${1:?usage: $0 <source root>}
cd "$root"

# Lower-case type names that keep their given spelling. The contract's: the parser's
# interfaces and their implementations, the Env, logger and exception implementations, the
# service records' holders, the fso watcher and the HTTP sides. The outside interfaces':
# members generic code looks up, and aliases of a library's type under its own name.
allowed='
modeHandler modeHandlerFactory modeHandlerFactoryImpl procReader procReaderScanner
procReaderFactory procReaderFactoryImpl simpleParser serviceInit envImpl stack
exceptionImpl nopCloser loggerImpl fso assetServiceSnapshotFile serviceMap clientHTTP
serverHTTP
element_type is_transparent json string_view error_code
'
declare -A ok
for name in $allowed; do ok[$name]=1; done

bad=0
dirs=(src tests bench fuzz tools)

# Declarations and definitions of classes, structs, unions, enums, concepts and aliases
# whose name begins lower-case; uses such as "struct stat st" are not matched.
while IFS= read -r hit; do
  text=${hit#*:*:}
  name=$(sed -nE 's/.*(^|[^A-Za-z0-9_])(struct|class|union|enum|enum class|enum struct|concept|using)[[:space:]]+([a-z_][A-Za-z0-9_]*).*/\3/p' <<<"$text")
  [[ -n $name && -z ${ok[$name]:-} ]] || continue
  echo "$hit: type \"$name\" is not PascalCase"
  bad=1
done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.in' \
  '(^|[^A-Za-z0-9_])(struct|class|union|enum|enum class|enum struct|concept|using)[[:space:]]+[a-z_][A-Za-z0-9_]*[[:space:]]*(final([^A-Za-z0-9_]|$)|\{|:([^:]|$)|;|=([^=]|$))' \
  "${dirs[@]}" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)

# Source files (fixtures under testdata and fuzz corpora are named after what they hold).
while IFS= read -r path; do
  base=${path##*/}
  [[ $base =~ ^[a-z0-9_]+(\.[a-z0-9]+)+$ ]] && continue
  echo "$path: file name is not snake_case"
  bad=1
done < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.sh' \
  -o -name '*.py' -o -name '*.in' \) -not -path '*/testdata/*' -not -path '*/corpus/*')

exit $bad
