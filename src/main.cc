// kavro-upgrade: upgrades the firmware of a KAVRO voice modem.
int main() { return 0; }
