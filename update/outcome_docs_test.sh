#!/usr/bin/env bash
# Holds mtd-update(8) and the two scripts that start the updater to its table of outcomes
# (update/outcomes.h), byte for byte: the page's lists of fixed lines, summaries and exit
# statuses under --exit-code, and the USB handler's and the fleet module's outcome().
# Usage: outcome_docs_test.sh PAGE HANDLER MODULE [EMULATOR...] OUTCOME_DOCS
set -euo pipefail

[ "$#" -ge 4 ] || { echo "usage: outcome_docs_test.sh PAGE HANDLER MODULE [EMULATOR...] OUTCOME_DOCS" >&2; exit 2; }
page=$1 handler=$2 module=$3
shift 3
failed=0

# What the table says of WHAT: the tool's output for it.
table() {
  "$@" || { echo "outcome_docs $* failed" >&2; exit 1; }
}

# Fails the test when the document's text differs from the table's; shows the difference.
compare() {
  local what=$1 expected=$2 found=$3
  if [ "$expected" != "$found" ]; then
    echo "$what differs from the table of outcomes (< table, > document):"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") || true
    failed=1
  fi
}

# OUTPUT's first list: from its first .TP to the paragraph after it.
fixed_lines=$(awk '/^\.SH OUTPUT$/ {s = 1; next} s == 1 && /^\.TP$/ {s = 2}
                   s == 2 && /^\.PP$/ {exit} s == 2 {print}' "$page")
# The summaries' list: the first quoted word of each entry's term.
summaries=$(awk '/^Every run ends with one summary line/ {s = 1; next} s && /^\.PP$/ {exit}
                 s && term {print; term = 0; next} s && /^\.TP$/ {term = 1}' "$page" |
            sed -E 's/^\.BI? "([^"]*)".*/\1/')
# EXIT STATUS's list for --exit-code, to the next section.
exit_statuses=$(awk '/^for an update or a check:$/ {s = 1; next} s && /^\.SH / {exit}
                     s {print}' "$page")
shell_function() {
  awk '/^outcome\(\) \{$/ {s = 1} s {print} s && /^\}$/ {exit}' "$1"
}

compare "mtd-update(8) OUTPUT, the fixed lines," "$(table "$@" fixed-lines)" "$fixed_lines"
compare "mtd-update(8) OUTPUT, the summaries," "$(table "$@" summaries)" "$summaries"
compare "mtd-update(8) EXIT STATUS with --exit-code" "$(table "$@" exit-statuses)" "$exit_statuses"
compare "$handler's outcome()" "$(table "$@" shell)" "$(shell_function "$handler")"
compare "$module's outcome()" "$(table "$@" shell)" "$(shell_function "$module")"
exit "$failed"
