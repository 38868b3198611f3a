// tarnwall module.
int tarnwall_start(int, char**) { return 1; }
