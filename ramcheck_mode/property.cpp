// Placeholder until this subsystem lands.
#include "property.h"

int get_property(const char*, char* value, const char*) { value[0] = 0; return 0; }
int set_property(const char*, const char*) { return 0; }
