# A whole small upgrade of a 560 model on an ISA 16550 (the guest's ttyS1).
device=isa
guest_case() {
  printf 'yy\ry' | KAVRO_COM1=/dev/ttyS1 KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    kavro-upgrade
}
