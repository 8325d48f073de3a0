# The pacing's figures on the 8250 (an ISA 16550, the guest's ttyS1): the
# delivered images to a modem that reads KAVRO_PACE_TAKE bytes at a time
# (default 16, a FIFO's worth) at the line's pace. Prints the program's write
# calls (syscw) and CPU (utime + stime) as the guest's kernel counts them;
# fails only when the writes come more often than one per 64 bytes sent.
device=isa images=delivered run_limit=300
source "$rig_dir/cases/pace_figures.inc"
