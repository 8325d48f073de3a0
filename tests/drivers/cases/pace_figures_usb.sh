# The pacing's figures on a USB adapter (ftdi_sio): as pace_figures_isa, the
# reader's KAVRO_PACE_TAKE (default 16) at the line's pace.
device=usb images=delivered run_limit=300
source "$rig_dir/cases/pace_figures.inc"
