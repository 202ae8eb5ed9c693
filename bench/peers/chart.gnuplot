# The cost part of bench/peers.sh: one panel per figure, a bar per tool and
# image size. Called with data (the table's data file), out (the SVG) and
# subtitle (date, commit, accelerator) set.
set terminal svg size 1100,760 dynamic font "sans,11"
set output out
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.8
set xtics rotate by -30 left
set grid ytics
set key off
set yrange [0:*]
set multiplot layout 2,2 title "mtd-update beside SWUpdate and RAUC, same NAND (nandsim) in qemu: medians (".subtitle.")"
set title "wall time (s)"
plot data using 2:xtic(1) lc rgb "#4477aa"
set title "CPU, user + system, whole process tree (s)"
plot data using 3:xtic(1) lc rgb "#ee6677"
set title "peak memory of the run's cgroup (MiB)"
plot data using 4:xtic(1) lc rgb "#228833"
set title "read from the package medium (MiB)"
plot data using 5:xtic(1) lc rgb "#ccbb44"
unset multiplot
