// Placeholder until this subsystem lands.
#include "power_supply.h"

// Fixed answers only: no supply or battery is reported, yet is_charging returns 1, and the strings
// are literals that callers must not free.
void find_power_supplies() {}
int mains_online() { return 0; }
int usb_online() { return 0; }
int battery_present() { return 0; }
int battery_capacity() { return 0; }
int battery_temp() { return 0; }
int battery_voltage() { return 0; }
int is_charging() { return 1; }
int status_unknown() { return 0; }
const char* charger_name() { return "no"; }
const char* pwr_status() { return ""; }
const char* pwr_long_status() { return ""; }
