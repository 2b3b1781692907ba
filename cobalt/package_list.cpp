// Placeholder until this subsystem lands.
#include "package_list.h"

int load_package_list() { return 0; }
int cobalt_main(int, char**) { return 0; }
