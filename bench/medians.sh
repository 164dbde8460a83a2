# Sourced by the benchmark scripts: figures of runs that print one line of NAME=VALUE fields each.

# The median of one figure over a file's lines.
median() { # FILE FIGURE
  tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

# One row per figure: A's median, and with a file for B its median and the ratio A/B of the medians.
print_medians() { # FILE_A FILE_B_OR_EMPTY FIGURE...
  local a_file="$1" b_file="$2" a b ratio
  shift 2
  printf '%-20s %12s %12s %8s\n' figure A "${b_file:+B}" "${b_file:+A/B}"
  for figure in "$@"; do
    a=$(median "$a_file" "$figure")
    if [[ -n $b_file ]]; then
      b=$(median "$b_file" "$figure")
      ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {if (b + 0 == 0) print "-"; else printf "%.3f", a / b}')
      printf '%-20s %12s %12s %8s\n' "$figure" "$a" "$b" "$ratio"
    else
      printf '%-20s %12s\n' "$figure" "$a"
    fi
  done
}
